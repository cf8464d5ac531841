// The media server's listener and accept loop, apart from MediaServer so the
// loop can be driven with a listener and a thread starter of a test's choice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/result.h"
#include "common/unique_fd.h"
#include "stream/media_registry.h"

namespace zarvel {

struct LoopbackListener {
  UniqueFd socket;
  std::uint16_t port = 0;
};

// A close-on-exec TCP listener on 127.0.0.1 at a port the system picks.
// Errors: "Falha ao iniciar servidor de prévia local: " or "Falha ao obter
// porta local: " followed by the system's text.
Result<LoopbackListener> listen_on_loopback();

// Starts a thread that serves one connection (handle_connection) and lets it
// run on its own. Throws std::system_error when the system refuses a thread.
using ConnectionStarter =
    std::function<void(UniqueFd connection, std::shared_ptr<const MediaRegistry> registry)>;
void start_connection_thread(UniqueFd connection, std::shared_ptr<const MediaRegistry> registry);

// Accepts connections forever, each handed to `start`. A failed accept is
// skipped; a connection whose thread cannot be started is closed unanswered
// and the loop goes on with the next one.
[[noreturn]] void accept_connections(int listener, std::shared_ptr<const MediaRegistry> registry,
                                     const ConnectionStarter& start);

}  // namespace zarvel
