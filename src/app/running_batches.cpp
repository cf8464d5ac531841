/*
 * Keeps a mutex-guarded list of running batches in the order they started, each with its latest
 * progress payload. tracking_sink wraps an event sink so that progress and completion events
 * update that list before they are passed on.
 */
#include "app/running_batches.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "export/batch_events.h"

namespace zarvel {

RunningBatches::Id RunningBatches::add(std::uint64_t total_files, bool slow_all) {
  std::lock_guard lock(mutex_);
  // Pre-increment: the first id handed out is 1, and ids are never reused while the object lives.
  Id id = ++next_id_;
  batches_.push_back(Batch{id, total_files, slow_all, Json()});
  return id;
}

void RunningBatches::remove(Id id) {
  std::lock_guard lock(mutex_);
  std::erase_if(batches_, [id](const Batch& batch) { return batch.id == id; });
}

void RunningBatches::record_progress(Id id, const Json& payload) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(batches_.begin(), batches_.end(),
                            [id](const Batch& batch) { return batch.id == id; });
  // An id that is unknown or already removed is ignored, so a progress event arriving after the
  // batch's end does not bring it back.
  if (found != batches_.end()) found->progress = payload;
}

Json RunningBatches::latest() const {
  std::lock_guard lock(mutex_);
  if (batches_.empty()) return nullptr;
  // push_back keeps start order, so the back entry is the newest batch still running.
  const Batch& batch = batches_.back();
  return Json{
      {"totalFiles", batch.total_files}, {"slowAll", batch.slow_all}, {"progress", batch.progress}};
}

EventSink tracking_sink(std::shared_ptr<RunningBatches> batches, RunningBatches::Id id,
                        EventSink events) {
  return EventSink([batches = std::move(batches), id, events = std::move(events)](
                       std::string_view name, const Json& payload) {
    // The list is updated before emit, so a page that asks for the running batch after seeing an
    // event gets state at least as new as that event.
    if (name == kBatchProgressEventName) {
      batches->record_progress(id, payload);
    } else if (name == kBatchDoneEventName) {
      batches->remove(id);
    }
    events.emit(name, payload);
  });
}

}  // namespace zarvel
