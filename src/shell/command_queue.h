// CommandQueue: the shell's own thread for the page's command calls. Calls run
// one at a time, in the order they were posted, never on the thread that
// draws the window: a folder scan or an analysis that takes seconds leaves the
// event loop free to paint and to answer the page's other operations, while
// the page's later commands still wait for the earlier ones. It is a pool of
// the asynchronous runtime bounded to one thread.
//
// Thread-safety: post may be called from any thread. The destructor (or
// shutdown) stops taking calls and drops the queued ones (their responders
// then reject), but never waits for the running one: when the window closes,
// a folder scan must not keep the program alive. A running call may outlive
// the queue; it then ends with the process, so it must own (or share)
// everything it uses.
#pragma once

#include <functional>

#include "shell/async_runtime.h"

namespace zarvel::shell {

class CommandQueue {
 public:
  // Queues `call` behind the earlier ones; false once shut down, or when the
  // queue's thread cannot be started (the call is then dropped).
  bool post(std::function<void()> call) { return line_.spawn(std::move(call)); }

  // Stops taking calls and drops the queued ones; a running call goes on
  // unwaited. Idempotent; callable from a queued call.
  void shutdown() { line_.shutdown(); }

 private:
  AsyncRuntime line_{1};
};

}  // namespace zarvel::shell
