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

// One bound method: through the Kestro running on the data directory when there is one, in-process
// otherwise. Each arg is one JSON value; a single "-" reads a JSON array of them from stdin.
// Result on stdout, error on stderr.
int runCall(const std::string& method, const std::vector<std::string>& args);

// `kestro mailto:...`: a compose tab in the running Kestro, or a new window opened on one.
int runMailto(const std::string& uri, int argc, char** argv);

// `kestro` with no command: the running Kestro's window raised (or its address printed), else a
// new window.
int runDesktopOnce(int argc, char** argv);

// Rebuilds the search index of the data directory from the stored messages, with progress on
// stderr. A damaged index is moved aside first.
int runReindex();

// `kestro restore-backup`: each store of the data folder that is empty or not a database is
// replaced by its newest daily copy (the damaged file is kept beside it).
int runRestoreBackup();

}  // namespace kestro::app
