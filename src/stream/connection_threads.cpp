#include "stream/connection_threads.h"

#include <system_error>
#include <thread>

#include "stream/http_connection.h"

namespace zarvel {

void ConnectionThreads::start_detached_thread(std::function<void()> body) {
  std::thread(std::move(body)).detach();
}

std::shared_ptr<ConnectionThreads> ConnectionThreads::create(
    std::shared_ptr<const MediaRegistry> registry, std::shared_ptr<const AccessPolicy> access,
    ThreadStarter starter, std::chrono::milliseconds linger, ConnectionLimits limits) {
  return std::shared_ptr<ConnectionThreads>(new ConnectionThreads(
      std::move(registry), std::move(access), std::move(starter), linger, limits));
}

void ConnectionThreads::dispatch(UniqueFd connection) {
  bool idle_thread_takes_it;
  {
    std::lock_guard guard(lock_);
    waiting_.push_back(std::move(connection));
    // Idle threads already woken but not yet running still count: each takes
    // one waiting connection.
    idle_thread_takes_it = idle_ >= waiting_.size();
    if (!idle_thread_takes_it) ++alive_;
  }
  if (idle_thread_takes_it) {
    // Outside the lock, so the woken thread does not block on it at once.
    arrived_.notify_one();
    return;
  }
  try {
    starter_([self = shared_from_this()] { self->serve(); });
  } catch (const std::system_error&) {
    std::lock_guard guard(lock_);
    --alive_;
    // With a thread still alive, the connection waits for it; with none it
    // would wait forever.
    if (alive_ == 0) waiting_.clear();
  }
}

void ConnectionThreads::serve() {
  std::unique_lock guard(lock_);
  for (;;) {
    if (!waiting_.empty()) {
      UniqueFd connection = std::move(waiting_.front());
      waiting_.pop_front();
      guard.unlock();
      handle_connection(std::move(connection), *registry_, *access_, limits_);
      guard.lock();
      continue;
    }
    ++idle_;
    bool more = arrived_.wait_for(guard, linger_, [this] { return !waiting_.empty(); });
    --idle_;
    if (!more) break;
  }
  --alive_;
}

}  // namespace zarvel
