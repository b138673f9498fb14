/*
 * Formats a one-line progress report and writes it to stderr, either redrawn in place on a
 * terminal or as separate lines elsewhere. Each update passes its counts and the time since
 * construction to the pure formatter in the terminal case, and finish must follow the last update
 * so that later output starts on a fresh line.
 */
#include "app/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace kestro::app {

namespace {

std::string clock(double seconds) {
  // Rounds to the nearest second before splitting, so 59.6 gives "1:00" and not "0:60".
  const long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

size_t terminalWidth() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

std::string progressLine(size_t done, size_t total, std::chrono::duration<double> elapsed, size_t width) {
  done = std::min(done, total);
  // An empty job counts as complete, which also avoids dividing by zero.
  const double part = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
  std::string tail = "  " + std::to_string(static_cast<int>(part * 100)) + "%  " + std::to_string(done) + " / " +
                     std::to_string(total);
  const double secs = elapsed.count();
  if (done > 0 && secs > 0) {
    const double rate = static_cast<double>(done) / secs;
    tail += "  " + std::to_string(static_cast<long>(rate + 0.5)) + "/s";
    tail += done < total ? "  " + clock(static_cast<double>(total - done) / rate) + " left" : "  " + clock(secs);
  }
  // The 2 is for the brackets. With 4500 of 10000 done in 3.75 s the tail takes 38 columns, so
  // width 80 leaves a bar of 40, of which 18 are filled.
  const size_t room = width > tail.size() + 2 ? width - tail.size() - 2 : 0;
  const size_t bar = std::min<size_t>(room, 40);
  if (bar < 5) return tail.substr(2);
  const auto filled = static_cast<size_t>(part * static_cast<double>(bar));
  return "[" + std::string(filled, '#') + std::string(bar - filled, '.') + "]" + tail;
}

Progress::Progress(std::string what)
    : what_(std::move(what)), terminal_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}

void Progress::update(size_t done, size_t total) {
  const auto now = std::chrono::steady_clock::now();
  if (terminal_) {
    if (done != total && now - drawn_ < std::chrono::milliseconds(100)) return;
    drawn_ = now;
    // \r and clearing the rest of the line: the line may have grown shorter.
    std::cerr << "\r" << what_ << " " << progressLine(done, total, now - start_, terminalWidth() - what_.size() - 1)
              << "\x1b[K" << std::flush;
    open_ = true;
    return;
  }
  // For a total of 200, 39 done is step 1 and 40 is step 2, which prints.
  const size_t step = total ? done * 10 / total : 10;
  if (done != total && step <= shownStep_) return;
  shownStep_ = step;
  std::cerr << what_ << " " << done << " / " << total << std::endl;
}

void Progress::finish() {
  if (open_) std::cerr << std::endl;
  open_ = false;
}

}  // namespace kestro::app
