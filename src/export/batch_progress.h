// SharedProgress: all progress of one batch, behind one mutex, and
// emit_if_ready, which turns it into "batch-progress" events.
//
// Who writes what, always with the mutex held: the scheduler creates it and
// sends the first event; each encoding run stores its worker's speed and its
// clip's percentage; each worker records the start and the end of its clips.
// Every event is built and sent with the mutex held, so events go out one at
// a time and each shows one consistent state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "export/batch_events.h"
#include "export/event_sink.h"

namespace zarvel {

using ProgressClock = std::chrono::steady_clock;

// Unforced events are sent at most once per this interval, batch-wide.
inline constexpr std::chrono::milliseconds kProgressEmitInterval{120};

// The clip a worker is encoding: its input and output file names.
struct ActiveClip {
  std::string input_name;
  std::string output_name;
  bool operator==(const ActiveClip&) const = default;
};

struct SharedProgress {
  std::vector<float> file_percents;               // per clip: 0, run's percentage, 100 once ended
  std::vector<double> worker_speeds;              // per worker: last ffmpeg speed, 0 between clips
  std::vector<std::optional<ActiveClip>> active;  // per worker: the clip under way
  std::vector<std::string> errors;                // one per failed clip, in order of failure
  std::vector<std::string> renamed;  // one per clip saved under another number than its own
  ProgressClock::time_point last_emit;
  std::uint64_t exported = 0;
  std::uint64_t failed = 0;
  std::uint64_t slow_applied = 0;
  std::uint64_t slow_already = 0;
  std::uint64_t slow_low_fps = 0;
  std::uint64_t input_bytes = 0;
  std::uint64_t output_bytes = 0;

  // All lists at full length, everything zero or empty, last emit one second
  // before `now`, so that the first unforced event is never held back.
  static SharedProgress create(std::size_t clips, std::size_t workers,
                               ProgressClock::time_point now = ProgressClock::now());
};

// The batch's progress with its mutex; shared by the scheduler, the workers
// and the encoding runs, each holding the lock only for one update.
struct GuardedProgress {
  std::mutex mutex;
  SharedProgress state;
};

// Where a batch's throttle reads the time; empty: ProgressClock::now().
using ProgressClockSource = std::function<ProgressClock::time_point()>;

// What every event of one batch carries unchanged, where it goes, and the
// clock its throttle decides by.
struct ProgressContext {
  EventSink sink;
  std::uint64_t total_files = 0;
  std::string encoder_label;
  std::string stage;
  ProgressClockSource clock;

  ProgressClock::time_point now() const { return clock ? clock() : ProgressClock::now(); }
};

// The event the current state gives (no throttle, no side effect).
BatchProgressEvent build_progress_event(const SharedProgress& progress,
                                        const ProgressContext& context);

// Sends at most one "batch-progress". Unforced calls within 120 ms of the
// last event do nothing at all. REQUIRES: the caller holds the progress mutex;
// this never takes it.
void emit_if_ready(SharedProgress& progress, const ProgressContext& context, bool force,
                   ProgressClock::time_point now);
// The same at the context's time (context.now(), read once).
void emit_if_ready(SharedProgress& progress, const ProgressContext& context, bool force);

}  // namespace zarvel
