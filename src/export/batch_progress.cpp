/*
 * Turns a batch's SharedProgress into "batch-progress" events and throttles how often they go out.
 * create sizes the per-clip and per-worker lists; build_progress_event only reads the state;
 * emit_if_ready checks the throttle, stamps last_emit and hands the built event to the context's
 * sink. The caller holds the progress mutex across each of these calls.
 */
#include "export/batch_progress.h"

#include <algorithm>

#include "common/text.h"

namespace zarvel {

SharedProgress SharedProgress::create(std::size_t clips, std::size_t workers,
                                      ProgressClock::time_point now) {
  SharedProgress progress;
  progress.file_percents.assign(clips, 0.0f);
  progress.worker_speeds.assign(workers, 0.0);
  progress.active.assign(workers, std::nullopt);
  // One second back is past the 120 ms interval, so the first unforced call always sends.
  progress.last_emit = now - std::chrono::seconds(1);
  return progress;
}

BatchProgressEvent build_progress_event(const SharedProgress& progress,
                                        const ProgressContext& context) {
  const std::uint64_t total = context.total_files;
  BatchProgressEvent event;

  float overall = 0.0f;
  if (total > 0) {
    float sum = 0.0f;
    for (float p : progress.file_percents) sum += p;
    // Mean over every clip, capped below 100 until the batch ends; e.g. 3 clips at 100, 50 and 0
    // give 150 / 3 = 50.
    overall = std::clamp(sum / static_cast<float>(total), 0.0f, 99.9f);
  }

  std::vector<const ActiveClip*> active;
  for (const auto& slot : progress.active) {
    if (slot) active.push_back(&*slot);
  }

  // With no clip under way this 100 is shown as 99.5 by the clamp below.
  float file_percent = 100.0f;
  if (active.empty()) {
    event.current_file_name = "Finalizando...";
    event.output_file_name = "—";
  } else {
    // The first occupied slot is the lowest worker index with a clip.
    const ActiveClip& first = *active.front();
    if (active.size() == 1) {
      event.current_file_name = first.input_name;
      event.output_file_name = first.output_name;
    } else {
      // E.g. three active clips read "name (+2 em paralelo)".
      const std::string others = std::to_string(active.size() - 1);
      event.current_file_name = first.input_name + " (+" + others + " em paralelo)";
      event.output_file_name = first.output_name + " (+" + others + ")";
    }
    // Mean over the clips under way that have reported some progress.
    float sum = 0.0f;
    std::size_t count = 0;
    for (float p : progress.file_percents) {
      // Clips not started (0) and ended (100) are left out; e.g. 40 and 60 under way with one
      // finished give 50.
      if (p > 0.0f && p < 100.0f) {
        sum += p;
        ++count;
      }
    }
    file_percent = count == 0 ? 0.0f : sum / static_cast<float>(count);
  }

  double speed = 0.0;
  for (double s : progress.worker_speeds) speed += s;

  // Clips ended either way, never above the total.
  event.current_index = std::min(progress.exported + progress.failed, total);
  event.total_files = total;
  event.file_percent = std::clamp(file_percent, 0.0f, 99.5f);
  event.overall_percent = overall;
  // Worker speeds add up; near zero shows the waiting text instead.
  event.speed_label = speed > 0.05 ? format_fixed(speed, 1) + "x" : "Acelerando GPU...";
  event.encoder_label = context.encoder_label;
  event.input_bytes_done = progress.input_bytes;
  event.output_bytes_done = progress.output_bytes;
  event.stage = context.stage;
  event.active_workers = active.size();
  return event;
}

void emit_if_ready(SharedProgress& progress, const ProgressContext& context, bool force,
                   ProgressClock::time_point now) {
  if (!force && now - progress.last_emit < kProgressEmitInterval) return;
  // Forced sends also restart the interval, so an unforced call just after one is skipped.
  progress.last_emit = now;
  context.sink.emit(kBatchProgressEventName, to_json(build_progress_event(progress, context)));
}

void emit_if_ready(SharedProgress& progress, const ProgressContext& context, bool force) {
  emit_if_ready(progress, context, force, context.now());
}

}  // namespace zarvel
