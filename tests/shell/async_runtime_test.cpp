// The shell's asynchronous runtime: bounded, every task runs, shutdown drops
// what has not started and does not wait for what runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "shell/async_runtime.h"
#include "support/test_support.h"

namespace zarvel::shell {
namespace {

// The ids of this process's threads, from the kernel's own list.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    ids.insert(it->path().filename());
  }
  return ids;
}

// How many threads run now that did not run at `before`.
int threads_since(const std::set<std::string>& before) {
  int count = 0;
  for (const std::string& id : thread_ids()) count += before.contains(id) ? 0 : 1;
  return count;
}

void raise_to(std::atomic<int>& most, int value) {
  int seen = most.load();
  while (value > seen && !most.compare_exchange_weak(seen, value)) {
  }
}

TEST(AsyncRuntime, RunsEveryTaskOnAtMostItsBoundOfThreads) {
  constexpr int kTasks = 24, kBound = 3;
  const std::set<std::string> before = thread_ids();
  std::atomic<int> started{0}, running{0}, most{0}, most_threads{0}, released{0}, done{0};
  int spawned = 0;
  {
    AsyncRuntime runtime(kBound);
    for (int i = 0; i < kTasks; ++i) {
      spawned += runtime.spawn([&] {
        const int order = started++;
        raise_to(most, ++running);
        raise_to(most_threads, threads_since(before));
        // Tasks leave one at a time, in the order they started, as the test
        // lets them: the bound stays full but for the hand-overs, so a task
        // beyond it would run beside the bound's own.
        while (released.load() <= order) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --running;
        ++done;
      });
    }
    bool filled = true;
    for (int i = 0; i < spawned && filled; ++i) {
      filled = testing::wait_until([&] { return started.load() >= std::min(spawned, i + kBound); });
      ++released;
    }
    released = kTasks;  // none stays held, whatever failed
    EXPECT_TRUE(filled) << "the bound is used";
    EXPECT_TRUE(testing::wait_until([&] { return done.load() == spawned; }));
  }
  // Shut down with nothing queued: its workers end, and with them any chance
  // of a task starting later, so the highest counts seen are final.
  EXPECT_TRUE(testing::wait_until([&] { return threads_since(before) == 0; }))
      << "idle workers end at shutdown";
  EXPECT_EQ(spawned, kTasks);
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(most.load(), kBound) << "bounded, and the bound is used";
  EXPECT_EQ(most_threads.load(), kBound) << "no worker beyond the bound, however late";
}

TEST(AsyncRuntime, ShutdownLeavesRunningTasksDropsQueuedOnesAndRefusesNewOnes) {
  std::atomic<bool> started{false}, release{false}, queued_ran{false};
  auto finished = std::make_shared<std::atomic<bool>>(false);
  bool finished_at_shutdown = true;
  {
    AsyncRuntime runtime(1);
    ASSERT_TRUE(runtime.spawn([&, finished] {
      started = true;
      // Held until the test has seen shutdown return; the limit only ends a
      // run whose shutdown waited for this task.
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!release && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      *finished = true;
    }));
    ASSERT_TRUE(runtime.spawn([&] { queued_ran = true; }));
    while (!started) std::this_thread::yield();
    runtime.shutdown();
    finished_at_shutdown = finished->load();
    EXPECT_FALSE(runtime.spawn([] {}));
  }
  // The runtime is gone; its running task is not.
  EXPECT_FALSE(finished_at_shutdown) << "shutdown waited for a running task";
  release = true;
  while (!*finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(queued_ran.load());
}

TEST(AsyncRuntime, ATaskThatThrowsDoesNotStopTheWorker) {
  AsyncRuntime runtime(1);
  std::atomic<bool> after{false};
  ASSERT_TRUE(runtime.spawn([] { throw std::runtime_error("task failed"); }));
  ASSERT_TRUE(runtime.spawn([&] { after = true; }));
  EXPECT_TRUE(testing::wait_until([&] { return after.load(); }));
}

}  // namespace
}  // namespace zarvel::shell
