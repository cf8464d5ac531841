#include "export/batch_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "common/unique_fd.h"
#include "export/batch_numbers.h"
#include "filters/blend.h"
#include "filters/filter_chain.h"
#include "filters/fps_plan.h"
#include "media/analysis.h"
#include "media/listing.h"
#include "media/tools.h"
#include "model/slow_rules.h"

namespace zarvel {
namespace {

// Byte totals stop at the largest count rather than wrap to a small one
// (sizeBytes comes from the page).
void add_bytes(std::uint64_t& total, std::uint64_t bytes) {
  total = bytes > std::numeric_limits<std::uint64_t>::max() - total
              ? std::numeric_limits<std::uint64_t>::max()
              : total + bytes;
}

// Frees the worker's slot; REQUIRES: the progress mutex is held.
void leave_slot(SharedProgress& progress, std::size_t worker) {
  progress.active[worker].reset();
  progress.worker_speeds[worker] = 0.0;
}

// A cancelled clip is counted nowhere and sends no event.
void leave_slot_after_cancel(const BatchContext& batch, std::size_t worker) {
  std::lock_guard lock(batch.progress->mutex);
  leave_slot(batch.progress->state, worker);
}

void record_failure(const BatchContext& batch, std::size_t worker, const ExportJob& job,
                    const std::string& message) {
  std::lock_guard lock(batch.progress->mutex);
  SharedProgress& progress = batch.progress->state;
  progress.failed += 1;
  progress.file_percents[job.index] = 100.0f;
  progress.errors.push_back(job.video.file_name + ": " + message);
  leave_slot(progress, worker);
  emit_if_ready(progress, batch.events, true);
}

// A failed clip's file goes empty but keeps its number until the batch ends.
void hold_failed(const BatchContext& batch, TemporaryFile file) {
  batch.temporaries->empty(file);
  batch.held->keep(std::move(file));
}

void record_export(const BatchContext& batch, std::size_t worker, const ExportJob& job,
                   SlowKind kind, std::uint64_t output_size, const std::string& saved_as) {
  std::lock_guard lock(batch.progress->mutex);
  SharedProgress& progress = batch.progress->state;
  progress.exported += 1;
  if (saved_as != job.output_name) {
    progress.renamed.push_back(job.video.file_name + ": salvo como " + saved_as + " (" +
                               job.output_name + " já existia)");
  }
  if (kind == SlowKind::kSlowed) {
    progress.slow_applied += 1;
  } else if (kind == SlowKind::kAlreadySlow) {
    progress.slow_already += 1;
  } else if (kind == SlowKind::kLowFps) {
    progress.slow_low_fps += 1;
  }
  progress.file_percents[job.index] = 100.0f;
  add_bytes(progress.input_bytes, job.video.size_bytes);
  add_bytes(progress.output_bytes, output_size);
  leave_slot(progress, worker);
  emit_if_ready(progress, batch.events, true);
}

std::string locate_ffmpeg(const BatchContext& batch) {
  return batch.locate_ffmpeg ? batch.locate_ffmpeg() : find_binary("ffmpeg");
}

// Moves the finished file to its export name; when something took that
// name meanwhile, to the next free number instead (held first, as a batch
// holds its numbers, so no running batch has it). Returns the name it got,
// or the system's text of what stopped it.
Result<std::string> save_finished(const BatchContext& batch, const TemporaryFile& file,
                                  const std::string& output_name) {
  int error = batch.temporaries->move_to_final(file, output_name);
  if (error == 0) return output_name;
  NumberChoice choice;
  constexpr int kAttempts = 8;
  for (int attempt = 0; error == EEXIST && attempt < kAttempts; ++attempt) {
    std::vector<HeldNumber> held =
        reserve_batch_numbers(batch.dest_dir, batch.dest_folder, *batch.temporaries, 1, choice);
    const std::string name = held.front().output_name;
    if (name.empty()) break;
    error = batch.temporaries->move_to_final(file, name);
    if (held.front().file) batch.temporaries->discard(*held.front().file);
    if (error == 0) return name;
    choice.at_least = export_number(name).value_or(0) + 1;
  }
  return fail(system_error_text(error));
}

}  // namespace

void HeldUntilEnd::keep(TemporaryFile file) {
  std::lock_guard lock(mutex_);
  files_.push_back(std::move(file));
}

std::vector<TemporaryFile> HeldUntilEnd::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(files_, {});
}

std::optional<ExportJob> ExportQueue::take() {
  std::lock_guard lock(mutex_);
  if (jobs_.empty()) return std::nullopt;
  ExportJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

SlowKind classify_slow(const VideoItem& item, bool slow_all) {
  if (plan_fps(item, slow_all).slow) return SlowKind::kSlowed;
  if (item.already_slow) return SlowKind::kAlreadySlow;
  if (!fast_enough_to_slow(item.fps)) return SlowKind::kLowFps;
  return SlowKind::kNeither;
}

void batch_worker(const BatchContext& batch, std::size_t worker_index) {
  while (!batch.cancel->load()) {
    std::optional<ExportJob> job = batch.queue->take();
    if (!job) return;

    {
      std::lock_guard lock(batch.progress->mutex);
      SharedProgress& progress = batch.progress->state;
      progress.active[worker_index] = ActiveClip{job->video.file_name, job->output_name};
      progress.worker_speeds[worker_index] = 0.0;
      emit_if_ready(progress, batch.events, true);
    }

    if (job->output_name.empty()) {
      // Every 64-bit export number above the folder's highest is taken: any
      // name would overwrite an earlier export.
      record_failure(batch, worker_index, *job,
                     "erro ao salvar arquivo (não há número livre para o nome do arquivo)");
      continue;
    }

    const std::string ffmpeg = locate_ffmpeg(batch);
    const std::filesystem::path source = source_path(job->video, batch.registered_path);
    const FilterParams look = batch.preset.is_auto
                                  ? analyze_video_auto(job->video, source, ffmpeg).params
                                  : batch.preset.params;
    const FilterParams grade = blend_params(look, batch.intensity, batch.sharpness);
    const FpsPlan plan = plan_fps(job->video, batch.slow_all);

    // The analysis can take seconds: a cancel that came meanwhile leaves no
    // file behind and starts no encode.
    if (batch.cancel->load()) {
      if (job->temporary) batch.temporaries->discard(*job->temporary);
      leave_slot_after_cancel(batch, worker_index);
      return;
    }
    Result<TemporaryFile> temp =
        job->temporary
            ? std::move(*job->temporary)
            : batch.temporaries->create(batch.dest_folder, temporary_name(job->output_name));
    if (!temp) {
      if (batch.cancel->load()) {
        leave_slot_after_cancel(batch, worker_index);
        return;
      }
      record_failure(batch, worker_index, *job, "erro ao salvar arquivo (" + temp.error() + ")");
      continue;
    }

    EncodeJob encode;
    encode.ffmpeg = ffmpeg;
    encode.item = job->video;
    encode.input = source;
    encode.vf = build_clip_vf(grade, job->video, plan);
    encode.plan = plan;
    encode.output_fd = temp->fd.get();
    encode.output_name = job->output_name;
    encode.cancel = batch.cancel;
    encode.progress = batch.progress;
    encode.filter_threads = batch.filter_threads;
    encode.file_index = job->index;
    encode.worker_index = worker_index;
    encode.on_progress = [&events = batch.events](SharedProgress& progress) {
      emit_if_ready(progress, events, false);
    };
    encode.size_mode = batch.size_mode;
    Result<void> result = encode_with_fallbacks(encode, batch.encoder);

    if (batch.cancel->load()) {
      batch.temporaries->discard(*temp);
      leave_slot_after_cancel(batch, worker_index);
      return;
    }
    if (!result) {
      record_failure(batch, worker_index, *job, result.error());
      hold_failed(batch, std::move(*temp));
      continue;
    }
    // A file that took the final name meanwhile is never replaced.
    Result<std::string> saved = save_finished(batch, *temp, job->output_name);
    if (!saved) {
      record_failure(batch, worker_index, *job, "erro ao salvar arquivo (" + saved.error() + ")");
      hold_failed(batch, std::move(*temp));
      continue;
    }
    // The size of the file this batch wrote, whatever its name holds now.
    struct stat written {};
    const std::uint64_t size =
        ::fstat(temp->fd.get(), &written) == 0 ? static_cast<std::uint64_t>(written.st_size) : 0;
    record_export(batch, worker_index, *job, classify_slow(job->video, batch.slow_all), size,
                  *saved);
  }
}

}  // namespace zarvel
