// Start-up of the real executable to its first paint: from spawning the
// process until its window shows the page (the page's orange mark), ten runs,
// median. Run under Xvfb: xvfb-run -a -s "-screen 0 1920x1080x24" ...
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "x11_window.h"

// posix_spawn passes this environment on, so the child sees the same display.
extern char** environ;

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  zarvel::testing::X11Connection x11;
  if (!x11.display()) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  std::vector<double> times, mapped_times;
  for (int run = 0; run < runs; ++run) {
    char* child_argv[] = {const_cast<char*>(ZARVEL_EXECUTABLE), nullptr};
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // A failed spawn ends the whole bench rather than skipping the run.
    if (posix_spawn(&pid, ZARVEL_EXECUTABLE, nullptr, nullptr, child_argv, environ) != 0) return 1;
    Window window = 0;
    double elapsed = -1, mapped = -1;
    auto since_start = [&] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
          .count();
    };
    // Polling every 2 ms for up to 30 s; the window is matched by title and child pid, and its
    // mapping time is taken only once.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      if (window == 0 && (window = x11.find_window("Zarvel", pid)) != 0) mapped = since_start();
      // The page counts as painted once the window shows this orange mark.
      if (window != 0 && x11.shows_colour(window, 0xff, 0x7a, 0x1a)) {
        elapsed = since_start();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // After the close request, waitpid holds the next run until this child has exited.
    if (window != 0) x11.request_close(window);
    int status = 0;
    waitpid(pid, &status, 0);
    if (elapsed < 0) {
      std::fprintf(stderr, "run %d: no paint within 30 s\n", run);
      return 1;
    }
    std::printf("run %d: window mapped %.1f ms, page painted %.1f ms\n", run + 1, mapped, elapsed);
    times.push_back(elapsed);
    mapped_times.push_back(mapped);
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    // For an even count the two middle values are averaged: 10, 12, 14, 20 gives 13.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  };
  auto [low, high] = std::minmax_element(times.begin(), times.end());
  std::printf(
      "start-up to first paint: median %.1f ms, min %.1f ms, max %.1f ms (%zu runs); "
      "window mapped: median %.1f ms\n",
      median(times), *low, *high, times.size(), median(mapped_times));
  return 0;
}
