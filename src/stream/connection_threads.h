// ConnectionThreads: gives every accepted connection a thread of its own, for
// as long as the connection lasts; there is no limit on their number. A
// thread that has served its connection waits a short while for the next one
// before it ends: on a busy machine a brand-new thread can wait milliseconds
// before it first runs, which would dwarf the cost of serving a range.
//
// dispatch() is called by the accept thread only; the threads it starts share
// the object (shared_from_this) and are never joined. Its lock guards only the
// hand-over queue and is never held while a connection is served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/unique_fd.h"
#include "stream/access_policy.h"
#include "stream/http_connection.h"
#include "stream/media_registry.h"

namespace zarvel {

class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
 public:
  // Runs `body` on a new detached thread; throws std::system_error when the
  // system refuses one.
  using ThreadStarter = std::function<void(std::function<void()> body)>;
  static void start_detached_thread(std::function<void()> body);

  static std::shared_ptr<ConnectionThreads> create(
      std::shared_ptr<const MediaRegistry> registry, std::shared_ptr<const AccessPolicy> access,
      ThreadStarter starter = start_detached_thread,
      std::chrono::milliseconds linger = std::chrono::seconds(2), ConnectionLimits limits = {});

  // Hands the connection to an idle thread, or to a new one. When no thread
  // can be started it waits for a busy thread to finish its connection; with
  // no thread alive at all it is closed unanswered.
  void dispatch(UniqueFd connection);

 private:
  ConnectionThreads(std::shared_ptr<const MediaRegistry> registry,
                    std::shared_ptr<const AccessPolicy> access, ThreadStarter starter,
                    std::chrono::milliseconds linger, ConnectionLimits limits)
      : registry_(std::move(registry)),
        access_(std::move(access)),
        starter_(std::move(starter)),
        linger_(linger),
        limits_(limits) {}
  void serve();

  const std::shared_ptr<const MediaRegistry> registry_;
  const std::shared_ptr<const AccessPolicy> access_;
  const ThreadStarter starter_;
  const std::chrono::milliseconds linger_;
  const ConnectionLimits limits_;

  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<UniqueFd> waiting_;  // accepted, not yet taken by a thread
  std::size_t idle_ = 0;          // threads waiting for a connection
  std::size_t alive_ = 0;         // threads started and not yet ended
};

}  // namespace zarvel
