#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "app/fronts.h"
#include "app/version.h"

int main(int argc, char** argv) {
  CLI::App cli{"Kestro - e-mail client with a calendar", "kestro"};
  cli.set_version_flag("--version", std::string("kestro ") + KESTRO_VERSION);
  cli.require_subcommand(0, 1);

  kestro::app::ServeOptions serve;
  auto* serveCmd = cli.add_subcommand("serve", "Serve the interface to a browser on 127.0.0.1");
  serveCmd->add_option("--port", serve.port, "Port to listen on (default: any free port)")->check(CLI::Range(0, 65535));
  serveCmd->add_flag("--open", serve.open, "Open the address in the default browser");

  std::string method;
  std::vector<std::string> args;
  auto* callCmd = cli.add_subcommand("call", "Run one bound method and print its JSON result");
  callCmd->add_option("METHOD", method, "Method name, e.g. ListAccounts")->required();
  callCmd->add_option("ARG", args, "Arguments, each one JSON value (texts in double quotes)");
  callCmd->allow_extras(false);
  callCmd->positionals_at_end(false);

  auto* reindexCmd = cli.add_subcommand("reindex", "Rebuild the search index from the stored messages");
  auto* restoreCmd =
      cli.add_subcommand("restore-backup", "Put back the newest daily copy of a store that is empty or damaged");

  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  if (*serveCmd) return kestro::app::runServe(serve);
  if (*callCmd) return kestro::app::runCall(method, args);
  if (*reindexCmd) return kestro::app::runReindex();
  if (*restoreCmd) return kestro::app::runRestoreBackup();
  return kestro::app::runDesktop(argc, argv);
}
