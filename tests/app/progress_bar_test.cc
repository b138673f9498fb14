// The progress line of `kestro reindex` on a terminal: bar, share, counts, rate and time left,
// fitted to the terminal's width.
#include "app/progress_bar.h"

#include <gtest/gtest.h>

namespace kestro::app {
namespace {

using Secs = std::chrono::duration<double>;

TEST(ProgressLine, BarCountsRateAndTimeLeft) {
  struct Case {
    size_t done, total;
    double seconds;
    size_t width;
    std::string want;
  };
  const Case cases[] = {
      {0, 1000, 0, 80, "[........................................]  0%  0 / 1000"},
      {250, 1000, 5, 80, "[##########..............................]  25%  250 / 1000  50/s  0:15 left"},
      {500, 1000, 1, 60, "[###########............]  50%  500 / 1000  500/s  0:01 left"},
      {1000, 1000, 125, 80, "[########################################]  100%  1000 / 1000  8/s  2:05"},
      {1, 100000, 2, 80, "[........................................]  0%  1 / 100000  1/s  55:33:18 left"},
      // No room for a bar: the numbers alone.
      {50, 100, 1, 30, "50%  50 / 100  50/s  0:01 left"},
      // Nothing to index, and a count past the total.
      {0, 0, 0, 40, "[#########################]  100%  0 / 0"},
      {7, 5, 1, 40, "[##############]  100%  5 / 5  5/s  0:01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string line = progressLine(c.done, c.total, Secs(c.seconds), c.width);
    EXPECT_EQ(line, c.want);
    EXPECT_LE(line.size(), c.width);
  }
}

}  // namespace
}  // namespace kestro::app
