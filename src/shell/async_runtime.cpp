#include "shell/async_runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace zarvel::shell {

struct AsyncRuntime::Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

AsyncRuntime::AsyncRuntime(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(1, max_threads)), pool_(std::make_shared<Pool>()) {}

AsyncRuntime::~AsyncRuntime() {
  shutdown();
}

bool AsyncRuntime::spawn(std::function<void()> task) {
  std::function<void()> refused;  // destroyed outside the lock, as in shutdown
  bool taken = true;
  {
    std::lock_guard lock(pool_->mutex);
    if (pool_->stopping) return false;
    pool_->queue.push_back(std::move(task));
    // A new thread only when the waiting ones cannot take every queued task.
    if (pool_->queue.size() > pool_->idle && pool_->threads < max_threads_) {
      try {
        std::thread([pool = pool_] { work(pool); }).detach();
        ++pool_->threads;  // the new worker waits for this lock
      } catch (const std::system_error&) {
        // The running workers take the task in turn; with none, nothing would.
        if (pool_->threads == 0) {
          refused = std::move(pool_->queue.back());
          pool_->queue.pop_back();
          taken = false;
        }
      }
    }
    if (taken) pool_->wake.notify_one();
  }
  return taken;
}

void AsyncRuntime::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(pool_->mutex);
    pool_->stopping = true;
    dropped.swap(pool_->queue);
  }
  pool_->wake.notify_all();
  // Dropped tasks are destroyed here, outside the lock: their captures may
  // answer calls or release the last handle on this runtime.
}

void AsyncRuntime::work(const std::shared_ptr<Pool>& pool) {
  std::unique_lock lock(pool->mutex);
  for (;;) {
    ++pool->idle;
    pool->wake.wait(lock, [&] { return pool->stopping || !pool->queue.empty(); });
    --pool->idle;
    if (pool->stopping) break;
    auto task = std::move(pool->queue.front());
    pool->queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A failed task answers nothing more; its responder rejects the call.
    }
    // Released before the lock is taken again: the task's captures may hold
    // the last handle on the runtime, whose shutdown takes that lock.
    task = nullptr;
    lock.lock();
  }
  --pool->threads;
}

}  // namespace zarvel::shell
