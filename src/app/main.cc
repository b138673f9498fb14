/*
 * Chooses which front or maintenance task to run from the command line. `call` and a lone mailto:
 * argument are recognised by hand before CLI11 sees anything; other command lines go through
 * CLI11, and one without a subcommand starts the desktop. What the chosen function returns becomes
 * the exit code.
 */
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/fronts.h"
#include "app/version.h"

int main(int argc, char** argv) {
  // `kestro call` takes its arguments verbatim: each one is one JSON value, and the option parser
  // would split arrays ('[5,6]'), unwrap one-element ones and drop '[]' or a leading '-'.
  if (argc >= 2 && std::strcmp(argv[1], "call") == 0) {
    // The argc test must come first, as argv[2] is null when only "call" was given. A missing
    // method prints the usage to stderr and exits with 2; a request for help prints it to stdout
    // and exits with 0.
    if (argc < 3 || std::strcmp(argv[2], "--help") == 0 || std::strcmp(argv[2], "-h") == 0) {
      std::fprintf(argc < 3 ? stderr : stdout,
                   "Usage: kestro call METHOD [ARG...]\n"
                   "       kestro call METHOD -    (a JSON array of the arguments on standard input)\n"
                   "Runs one bound method and prints its JSON result; each ARG is one JSON value\n"
                   "(texts in double quotes).\n");
      return argc < 3 ? 2 : 0;
    }
    return kestro::app::runCall(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  // The desktop's handler of mailto: links starts `kestro mailto:...`.
  if (argc == 2 && std::strncmp(argv[1], "mailto:", 7) == 0) return kestro::app::runMailto(argv[1], argc, argv);

  CLI::App cli{"Kestro - e-mail client with a calendar", "kestro"};
  cli.set_version_flag("--version", std::string("kestro ") + KESTRO_VERSION);
  // Zero is allowed because a plain `kestro` means the desktop.
  cli.require_subcommand(0, 1);

  kestro::app::ServeOptions serve;
  auto* serveCmd = cli.add_subcommand("serve", "Serve the interface to a browser on 127.0.0.1");
  serveCmd->add_option("--port", serve.port, "Port to listen on (default: any free port)")->check(CLI::Range(0, 65535));
  serveCmd->add_flag("--open", serve.open, "Open the address in the default browser");

  // Listed for --help only; handled above.
  cli.add_subcommand("call",
                     "Run one bound method and print its JSON result (ARG: one JSON value each; '-': a "
                     "JSON array of them on standard input)");

  auto* reindexCmd = cli.add_subcommand("reindex", "Rebuild the search index from the stored messages");
  auto* restoreCmd =
      cli.add_subcommand("restore-backup", "Put back the newest daily copy of a store that is empty or damaged");

  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive here as exceptions too; exit() prints their text and returns 0,
    // and a nonzero code for real parse errors.
    return cli.exit(e);
  }
  if (*serveCmd) return kestro::app::runServe(serve);
  if (*reindexCmd) return kestro::app::runReindex();
  if (*restoreCmd) return kestro::app::runRestoreBackup();
  return kestro::app::runDesktopOnce(argc, argv);
}
