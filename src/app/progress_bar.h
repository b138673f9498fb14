// The progress of a long command on a terminal: one line redrawn in place.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kestro::app {

// "[#########...........]  45%  4500 / 10000  1200/s  0:05 left" in width columns at most
// (the bar shrinks to fit); no rate or time left before there is anything to go by.
std::string progressLine(size_t done, size_t total, std::chrono::duration<double> elapsed, size_t width);

// Draws on stderr when it is a terminal (at most ten times a second, and always the last one),
// else one plain line "indexed n / m" per tenth of the way.
class Progress {
 public:
  explicit Progress(std::string what);
  void update(size_t done, size_t total);
  // Ends the terminal's line.
  void finish();

 private:
  std::string what_;
  bool terminal_;
  std::chrono::steady_clock::time_point start_, drawn_{};
  size_t shownStep_ = 0;
  bool open_ = false;
};

}  // namespace kestro::app
