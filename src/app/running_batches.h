// RunningBatches: the batches that run now, as a page loaded while one runs
// asks for them (`running_batch_export`). A batch counts from its start until
// just before its "batch-done" goes out, so that a page told "running" always
// gets that batch's end afterwards; the record keeps the batch's size, its
// slow-motion switch and the last "batch-progress" it sent.
//
// Thread-safety: any thread; one mutex, held only to copy or replace a record
// (a batch records its progress while it holds its own progress lock, never
// the other way round).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/json.h"
#include "export/event_sink.h"

namespace zarvel {

class RunningBatches {
 public:
  using Id = std::uint64_t;

  Id add(std::uint64_t total_files, bool slow_all);
  void remove(Id id);
  void record_progress(Id id, const Json& payload);

  // The most recently started batch that still runs, as
  // {"totalFiles", "slowAll", "progress": its last BatchProgressEvent or null};
  // null when none runs.
  Json latest() const;

 private:
  struct Batch {
    Id id = 0;
    std::uint64_t total_files = 0;
    bool slow_all = false;
    Json progress;  // null until the first progress
  };
  mutable std::mutex mutex_;
  std::vector<Batch> batches_;  // in the order they started
  Id next_id_ = 0;
};

// `events` with batch `id`'s progress and end recorded in `batches` before
// each goes out; the sink keeps `batches` alive as long as the batch runs.
EventSink tracking_sink(std::shared_ptr<RunningBatches> batches, RunningBatches::Id id,
                        EventSink events);

}  // namespace zarvel
