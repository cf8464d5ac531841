// When the window stops loading its page again: a page whose process died
// once (a crash in the software GL driver, the memory limit) is loaded again,
// but one that keeps dying, before or after it has finished loading, would
// otherwise be reloaded forever or leave an empty window.
//
// Thread: the main thread (the web view's signals).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace zarvel::shell {

using PageClock = std::chrono::steady_clock;

// Deaths tolerated within the window; one more and the page is given up.
inline constexpr std::size_t kPageDeathsTolerated = 3;

// The deaths of the page's process still inside the window, oldest first.
struct PageDeaths {
  std::deque<PageClock::time_point> recent;
};

// Records one death at `now`. True when the page should be loaded again:
// counting this one, at most kPageDeathsTolerated deaths happened less than
// `window` before `now`. False once there are more; the caller gives up.
bool reload_after_death(PageDeaths& deaths, PageClock::time_point now, PageClock::duration window);

}  // namespace zarvel::shell
