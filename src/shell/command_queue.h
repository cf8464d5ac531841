// CommandQueue: the shell's own thread for the page's command calls. Calls run
// one at a time, in the order they were posted, never on the thread that
// draws the window: a folder scan or an analysis that takes seconds leaves the
// event loop free to paint and to answer the page's other operations, while
// the page's later commands still wait for the earlier ones.
//
// Thread-safety: post may be called from any thread. The destructor (or
// shutdown) stops taking calls, drops the queued ones (their responders then
// reject) and waits for the running one.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zarvel::shell {

class CommandQueue {
 public:
  CommandQueue() = default;
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Queues `call` behind the earlier ones; false once shut down, or when the
  // queue's thread cannot be started (the call is then dropped).
  bool post(std::function<void()> call);

  // Stops taking calls, drops the queued ones, waits for the running one.
  // Idempotent; never call it from a queued call.
  void shutdown();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::thread worker_;
  bool stopping_ = false;
};

}  // namespace zarvel::shell
