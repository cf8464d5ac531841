// AsyncRuntime: the shell's bounded pool of worker threads for commands that
// answer later (the update commands). Threads start on demand, up to the
// bound; tasks wait in order for a free thread.
//
// Thread-safety: spawn may be called from any thread. Shutting down stops
// taking tasks and drops those that have not started, but never waits for a
// running one: when the window closes, an update still downloading must not
// keep the program alive. Workers share the pool's state rather than the
// runtime object, so a task may outlive the runtime; it then ends with the
// process.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace zarvel::shell {

class AsyncRuntime {
 public:
  explicit AsyncRuntime(std::size_t max_threads);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Queues `task`; false once the runtime is shutting down, or when no
  // worker runs and none can be started (the task is then dropped). A task
  // that throws is stopped there; the worker goes on with the next one.
  bool spawn(std::function<void()> task);

  // Stops taking tasks, drops the queued ones and lets idle workers end;
  // running tasks go on unwaited. Idempotent; callable from a task.
  void shutdown();

  std::size_t max_threads() const { return max_threads_; }

 private:
  struct Pool;
  static void work(const std::shared_ptr<Pool>& pool);

  const std::size_t max_threads_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace zarvel::shell
