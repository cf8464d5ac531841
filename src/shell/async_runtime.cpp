#include "shell/async_runtime.h"

#include <algorithm>

namespace zarvel::shell {

AsyncRuntime::AsyncRuntime(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(1, max_threads)) {}

AsyncRuntime::~AsyncRuntime() {
  shutdown();
}

bool AsyncRuntime::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  // A new thread only when the waiting ones cannot take every queued task.
  if (queue_.size() > idle_ && workers_.size() < max_threads_) {
    workers_.emplace_back([this] { work(); });
  }
  wake_.notify_one();
  return true;
}

void AsyncRuntime::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (auto& worker : workers) worker.join();
}

void AsyncRuntime::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A failed task answers nothing more; its responder rejects the call.
    }
    lock.lock();
  }
}

}  // namespace zarvel::shell
