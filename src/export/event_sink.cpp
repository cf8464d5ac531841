#include "export/event_sink.h"

namespace zarvel {

void EventSink::emit(std::string_view name, const Json& payload) const noexcept {
  if (!send_) return;
  try {
    send_(name, payload);
  } catch (...) {
    // An event that cannot be delivered is dropped; the batch goes on.
  }
}

}  // namespace zarvel
