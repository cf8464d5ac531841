// When the window gives up on a page that keeps dying: more than three deaths
// of its process within the window, whatever happened between them. Times
// are made up, so the rule is checked exactly at its edges.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "shell/page_deaths.h"

namespace zarvel::shell {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

struct Case {
  std::string name;
  PageClock::duration window;
  std::vector<milliseconds> deaths;  // since the first
  std::vector<bool> reloads;         // the answer at each death
};

TEST(PageDeaths, GivesUpOnTheFourthDeathWithinTheWindow) {
  const std::vector<Case> cases = {
      {"four in a row", minutes(1), {0ms, 10ms, 20ms, 30ms}, {true, true, true, false}},
      {"the fourth just inside the minute",
       minutes(1),
       {0s, 20s, 40s, 59'999ms},
       {true, true, true, false}},
      {"the first a minute old at the fourth",
       minutes(1),
       {0s, 20s, 40s, 60s},
       {true, true, true, true}},
      {"one every 21 s, for ever",
       minutes(1),
       {0s, 21s, 42s, 63s, 84s, 105s, 126s},
       std::vector<bool>(7, true)},
      {"one every 19 s", minutes(1), {0s, 19s, 38s, 57s}, {true, true, true, false}},
      {"old deaths drop out, then a burst",
       minutes(1),
       {0s, 30s, 61s, 62s, 63s},
       {true, true, true, true, false}},
      {"a window of nothing forgives every death",
       PageClock::duration::zero(),
       {0s, 0s, 0s, 0s, 0s, 1ms},
       std::vector<bool>(6, true)},
      {"a long window keeps slow deaths together",
       std::chrono::hours(24),
       {0s, 5min, 10min, 15min},
       {true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageDeaths deaths;
    const PageClock::time_point start{seconds(1000)};
    std::vector<bool> answers;
    for (milliseconds at : c.deaths) {
      answers.push_back(reload_after_death(deaths, start + at, c.window));
    }
    EXPECT_EQ(answers, c.reloads);
    // Only the deaths inside the window are kept.
    EXPECT_LE(deaths.recent.size(), kPageDeathsTolerated + 1);
  }
}

}  // namespace
}  // namespace zarvel::shell
