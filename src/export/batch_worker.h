// The workers of one batch: each takes clips from the shared queue one at a
// time, grades and encodes each into a hidden temporary file in the
// destination folder, renames it to its export name and records the outcome
// in the batch's progress, with a forced "batch-progress" at the start and
// the end of every clip.
//
// Locks: the queue's mutex only while one job is taken, the progress mutex
// for every progress read or write; never both. Grading, analysis, the filter
// chain and the encode run without any lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "export/batch_progress.h"
#include "export/encode.h"
#include "export/export_request.h"
#include "export/temporary_files.h"
#include "filters/presets.h"
#include "media/source_path.h"
#include "model/video_item.h"

namespace zarvel {

// One clip of the batch, made before any worker starts.
struct ExportJob {
  std::uint64_t index = 0;  // position in the request, from 0
  VideoItem video;
  std::string output_name;  // fixed export name; empty when no number was left for it
  // Its hidden file, made as the batch chose its numbers; when that failed,
  // the worker makes it.
  std::optional<TemporaryFile> temporary;
};

// The hidden files of failed clips: emptied, but kept under their names and
// locked until the batch ends, so that their numbers stay the batch's.
// Thread-safety: any thread.
class HeldUntilEnd {
 public:
  void keep(TemporaryFile file);
  std::vector<TemporaryFile> take_all();

 private:
  std::mutex mutex_;
  std::vector<TemporaryFile> files_;
};

// First-in first-out, filled completely before the workers start.
// Thread-safety: take() from any thread.
class ExportQueue {
 public:
  void push(ExportJob job) { jobs_.push_back(std::move(job)); }  // REQUIRES: no worker yet
  std::optional<ExportJob> take();

 private:
  std::mutex mutex_;
  std::deque<ExportJob> jobs_;
};

// The values a batch hands unchanged to every worker.
struct BatchContext {
  std::filesystem::path dest_dir;
  OpenFolder dest_folder;  // held open: every file is made and moved in it
  std::shared_ptr<TemporaryFiles> temporaries;
  std::shared_ptr<HeldUntilEnd> held;
  FilterPreset preset;
  float intensity = 1;
  SharpnessMode sharpness = SharpnessMode::kOff;
  FileSizeMode size_mode = FileSizeMode::kMedium;
  bool slow_all = false;
  VideoEncoder encoder = VideoEncoder::kX264;
  unsigned filter_threads = 2;
  ProgressContext events;  // sink, number of clips, encoder label, stage line
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<ExportQueue> queue;
  std::shared_ptr<GuardedProgress> progress;
  std::function<std::string()> locate_ffmpeg;  // looked up again for every clip
  RegisteredPathLookup registered_path;        // may be empty
};

// How a clip counts in the batch's slow-motion figures.
enum class SlowKind { kSlowed, kAlreadySlow, kLowFps, kNeither };
SlowKind classify_slow(const VideoItem& item, bool slow_all);

// Runs on its own thread until the queue is empty or the batch is cancelled.
void batch_worker(const BatchContext& batch, std::size_t worker_index);

}  // namespace zarvel
