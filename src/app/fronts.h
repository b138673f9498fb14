// The three fronts over the one method table. Each returns the process's exit status.
#pragma once

#include <string>
#include <vector>

namespace kestro::app {

// The desktop window (GTK + WebKitGTK). Without a display: one line pointing to `kestro serve`, 1.
int runDesktop(int argc, char** argv);

struct ServeOptions {
  int port = 0;       // 0: any free port
  bool open = false;  // open the URL in the default browser
};
// The browser front: HTTP + WebSocket on 127.0.0.1, guarded by a per-run token. Runs until
// SIGINT/SIGTERM.
int runServe(const ServeOptions& opts);

// One bound method in-process; each arg is one JSON value. Result on stdout, error on stderr.
int runCall(const std::string& method, const std::vector<std::string>& args);

// Rebuilds the search index of the data directory from the stored messages, with progress on
// stderr. A damaged index is moved aside first.
int runReindex();

// `kestro restore-backup`: each store of the data folder that is empty or not a database is
// replaced by its newest daily copy (the damaged file is kept beside it).
int runRestoreBackup();

}  // namespace kestro::app
