// The shell's asynchronous runtime: bounded, every task runs, shutdown drops
// what has not started and does not wait for what runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/async_runtime.h"
#include "support/test_support.h"

namespace zarvel::shell {
namespace {

TEST(AsyncRuntime, RunsEveryTaskOnAtMostItsBoundOfThreads) {
  std::atomic<int> running{0}, most{0}, done{0};
  std::atomic<bool> gate_open{false};
  {
    AsyncRuntime runtime(3);
    for (int i = 0; i < 24; ++i) {
      ASSERT_TRUE(runtime.spawn([&] {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // The first tasks hold their threads until the test has seen the
        // bound filled, so a busy machine cannot hide an unused thread.
        while (!gate_open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --running;
        ++done;
      }));
    }
    testing::wait_until([&] { return running.load() >= 3; });
    EXPECT_EQ(running.load(), 3) << "the bound is used";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(running.load(), 3) << "no task beyond the bound starts";
    gate_open = true;
    while (done.load() < 24) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(done.load(), 24);
  EXPECT_EQ(most.load(), 3) << "bounded, and the bound is used";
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
