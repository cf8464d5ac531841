// The media server's listener and accept loop, apart from MediaServer so the
// loop can be driven with a listener and a thread starter of a test's choice.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "common/unique_fd.h"
#include "stream/connection_threads.h"

namespace zarvel {

struct LoopbackListener {
  UniqueFd socket;
  std::uint16_t port = 0;
};

// A close-on-exec TCP listener on 127.0.0.1 at a port the system picks.
// Errors: "Falha ao iniciar servidor de prévia local: " or "Falha ao obter
// porta local: " followed by the system's text.
Result<LoopbackListener> listen_on_loopback();

// Accepts connections forever and hands each to `threads`. A failed accept
// is skipped and the loop goes on.
[[noreturn]] void accept_connections(int listener, ConnectionThreads& threads);

}  // namespace zarvel
