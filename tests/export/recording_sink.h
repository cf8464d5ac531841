// Records every event a batch sends, for tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "export/event_sink.h"

namespace zarvel::testing {

struct RecordedEvent {
  std::string name;
  Json payload;
  std::string text;  // the payload as the page receives it
};

class EventRecorder {
 public:
  // Each sink holds its own reference to the current state, so events still land there after the
  // recorder is gone; a recorder assigned anew starts a fresh list that earlier sinks never reach.
  EventSink sink() {
    return EventSink([state = state_](std::string_view name, const Json& payload) {
      std::lock_guard lock(state->mutex);
      state->events.push_back({std::string(name), payload, json_text(payload)});
    });
  }
  // A copy taken under the lock, so callers can read it while a batch is still recording.
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  // Filters one snapshot, keeping the recorded order.
  std::vector<RecordedEvent> named(const std::string& name) const {
    std::vector<RecordedEvent> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<RecordedEvent> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zarvel::testing
