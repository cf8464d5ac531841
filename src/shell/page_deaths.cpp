/*
 * Forgets deaths at least `window` old, records this one, and allows a reload while at most three
 * remain.
 */
#include "shell/page_deaths.h"

namespace zarvel::shell {

bool reload_after_death(PageDeaths& deaths, PageClock::time_point now, PageClock::duration window) {
  while (!deaths.recent.empty() && now - deaths.recent.front() >= window) {
    deaths.recent.pop_front();
  }
  deaths.recent.push_back(now);
  return deaths.recent.size() <= kPageDeathsTolerated;
}

}  // namespace zarvel::shell
