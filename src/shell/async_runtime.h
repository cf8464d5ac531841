// AsyncRuntime: the shell's bounded pool of worker threads for commands that
// answer later (the update commands). Threads start on demand, up to the
// bound; tasks wait in order for a free thread.
//
// Thread-safety: spawn may be called from any thread. The destructor stops
// taking tasks, drops those that have not started and joins the running ones;
// tasks are expected to end in bounded time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zarvel::shell {

class AsyncRuntime {
 public:
  explicit AsyncRuntime(std::size_t max_threads);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Queues `task`; false once the runtime is shutting down. A task that
  // throws is stopped there; the worker goes on with the next one.
  bool spawn(std::function<void()> task);

  // Stops taking tasks, drops the queued ones, joins the workers. Idempotent;
  // never call it from one of the runtime's own tasks.
  void shutdown();

  std::size_t max_threads() const { return max_threads_; }

 private:
  void work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace zarvel::shell
