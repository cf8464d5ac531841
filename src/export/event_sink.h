// EventSink: what a batch needs of the shell's application handle, sending a
// named JSON event to the page. The shell connects it to the web view; tests
// record through it.
//
// Thread-safety: emit() may be called from any thread, also from several at
// once; the connected function must allow that. A failed delivery (the
// function throws, or is not connected) is dropped: the caller never learns
// of it, never retries and changes nothing because of it.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace zarvel {

class EventSink {
 public:
  using SendFunction = std::function<void(std::string_view name, const Json& payload)>;

  EventSink() = default;  // drops every event
  explicit EventSink(SendFunction send) : send_(std::move(send)) {}

  void emit(std::string_view name, const Json& payload) const noexcept;

 private:
  SendFunction send_;
};

}  // namespace zarvel
