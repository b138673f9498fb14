/*
 * Fills in runDesktop for builds without a window, sending users to the browser front.
 */
#include <iostream>

#include "app/fronts.h"

namespace kestro::app {

int runDesktop(int, char**) {
  std::cerr << "kestro: this build has no desktop window; run `kestro serve` and open its address in a browser"
            << std::endl;
  return 1;
}

}  // namespace kestro::app
