// The page bridge: invoke round trips for a trivial command (p50 and p99 over
// 10,000 calls) and events pushed into the page (rate, none lost). Run under
// Xvfb: xvfb-run -a -s "-screen 0 1920x1080x24" ...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "page_test_harness.h"

using namespace zarvel;

int main() {
  constexpr int kCalls = 10000, kEvents = 50000;
  testing::PageTest test;
  // The page calls one after the other: the time between two arrivals here is
  // one whole round trip (page -> back end -> page) plus the page's loop step.
  // Measured on this side: the page's clock is coarsened by the web view.
  std::vector<double> arrivals;
  arrivals.reserve(kCalls + 1);
  test.commands["ping"] = [&](shell::CommandCall& call) {
    arrivals.push_back(std::chrono::duration<double, std::milli>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
    call.resolve(nullptr);
  };
  test.commands["ping_reset"] = [&](shell::CommandCall& call) {
    arrivals.clear();
    call.resolve(nullptr);
  };
  test.commands["burst"] = [](shell::CommandCall& call) {
    shell::AppHandle app = call.app();
    std::thread([app] {
      for (int i = 0; i < kEvents; ++i) (void)app.emit("burst", Json{{"seq", i}});
    }).detach();
    call.resolve(nullptr);
  };
  test.script =
      "const calls = " + std::to_string(kCalls) + ", events = " + std::to_string(kEvents) + R"(;
    for (let i = 0; i < 200; i++) await z.invoke('ping');  // warm-up
    await z.invoke('ping_reset');
    for (let i = 0; i <= calls; i++) await z.invoke('ping');

    let received = 0, inOrder = true, done;
    const all = new Promise((resolve) => { done = resolve; });
    await z.listen('burst', (event) => {
      if (event.payload.seq !== received) inOrder = false;
      if (++received === events) done();
    });
    const start = performance.now();
    await z.invoke('burst');
    await Promise.race([all, new Promise((r) => setTimeout(r, 60000))]);
    const seconds = (performance.now() - start) / 1000;
    return { events: { received, inOrder, seconds, perSecond: received / seconds } };)";
  testing::PageOutcome outcome = test.run();
  if (!outcome.finished || !outcome.error.empty()) {
    std::fprintf(stderr, "bench page failed: %s\n", outcome.error.c_str());
    return 1;
  }
  const Json& r = outcome.result;
  std::vector<double> trips;
  for (size_t i = 1; i < arrivals.size(); ++i) trips.push_back(arrivals[i] - arrivals[i - 1]);
  std::sort(trips.begin(), trips.end());
  if (trips.size() != static_cast<size_t>(kCalls)) return 1;
  std::printf("invoke round trip over %d calls: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", kCalls,
              trips[trips.size() / 2], trips[trips.size() * 99 / 100], trips.back());
  std::printf("events into the page: %d of %d received, in order: %s, %.0f events/s\n",
              r["events"]["received"].get<int>(), kEvents,
              r["events"]["inOrder"].get<bool>() ? "yes" : "no",
              r["events"]["perSecond"].get<double>());
  return 0;
}
