#include "shell/command_queue.h"

#include <system_error>
#include <utility>

namespace zarvel::shell {

CommandQueue::~CommandQueue() {
  shutdown();
}

bool CommandQueue::post(std::function<void()> call) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  queue_.push_back(std::move(call));
  wake_.notify_one();
  return true;
}

void CommandQueue::shutdown() {
  std::deque<std::function<void()>> dropped;
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    worker = std::move(worker_);
  }
  wake_.notify_all();
  dropped.clear();  // outside the lock: dropping a call answers its page promise
  if (worker.joinable()) worker.join();
}

void CommandQueue::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto call = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      call();
    } catch (...) {
      // A failed call answers nothing more; its responder rejects it.
    }
    call = nullptr;  // released before the next call, outside the lock
    lock.lock();
  }
}

}  // namespace zarvel::shell
