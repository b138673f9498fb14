#include <cstdio>
#include <cstring>
#include <string>

#include "app/version.h"

namespace {

void usage(std::FILE* out) {
  std::fprintf(out,
               "Kestro %s - e-mail client with a calendar\n\n"
               "Usage:\n"
               "  kestro                 open the desktop window\n"
               "  kestro --version       print the version\n"
               "  kestro --help          show this help\n",
               KESTRO_VERSION);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string a = argv[1];
    if (a == "--version" || a == "version") {
      std::printf("kestro %s\n", KESTRO_VERSION);
      return 0;
    }
    if (a == "--help" || a == "-h" || a == "help") {
      usage(stdout);
      return 0;
    }
    std::fprintf(stderr, "kestro: unknown command %s\n\n", argv[1]);
    usage(stderr);
    return 2;
  }
  usage(stdout);
  return 0;
}
