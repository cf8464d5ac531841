#include "export/run_batch.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/text.h"
#include "export/batch_numbers.h"
#include "export/batch_plan.h"
#include "export/batch_progress.h"
#include "export/batch_worker.h"
#include "export/memory.h"
#include "filters/presets.h"
#include "media/listing.h"
#include "media/tools.h"

namespace zarvel {
namespace {

// Creates the folder and its missing parents (mode 0777 less the umask) and
// opens it. Errors are the system's text.
Result<OpenFolder> create_dest_dir(const std::filesystem::path& dir) {
  // An empty path would send the files into the working folder.
  if (dir.empty()) return fail(system_error_text(ENOENT));
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return fail(system_error_text(error.value()));
  // create_directories accepts an existing non-folder in some cases; insist.
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return fail(system_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail(system_error_text(ENOTDIR));
  return open_folder(dir);
}

void send_done(const EventSink& sink, const BatchDoneEvent& done) {
  sink.emit(kBatchDoneEventName, to_json(done));
}

}  // namespace

std::vector<std::string> encoder_test_args() {
  std::vector<std::string> args = {"-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "color=c=black:s=256x256:r=30:d=0.1",
                                   "-frames:v",
                                   "2"};
  // The hardware encoder exactly as a "medium" export runs it.
  auto codec = encoder_args(VideoEncoder::kVideoToolbox, FileSizeMode::kMedium, FpsPlan{});
  args.insert(args.end(), codec.begin(), codec.end());
  args.insert(args.end(), {"-f", "null", "-"});
  return args;
}

VideoEncoder detect_encoder(const std::string& ffmpeg) {
  // Its complaints where no hardware encoder works ("Unknown encoder",
  // "Unrecognized option") are collected, not left on the program's own
  // standard error: the outcome is all the batch needs.
  auto ran = run_collect(ffmpeg, encoder_test_args());
  return ran && ran->status.success() ? VideoEncoder::kVideoToolbox : VideoEncoder::kX264;
}

void run_batch(const EventSink& sink, ExportRequest request,
               std::shared_ptr<std::atomic<bool>> cancel, const BatchTools& tools) {
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t clips = request.videos.size();
  const std::filesystem::path dest_dir(request.dest_dir);

  Result<OpenFolder> folder = create_dest_dir(dest_dir);
  if (!folder) {
    BatchDoneEvent done;
    done.failed_count = clips;
    done.dest_dir = request.dest_dir;
    done.errors = {"Não foi possível criar pasta de destino: " + folder.error()};
    done.slow_enabled = request.slow_all;
    send_done(sink, done);
    return;
  }

  auto locate_ffmpeg = tools.locate_ffmpeg
                           ? tools.locate_ffmpeg
                           : std::function<std::string()>([] { return find_binary("ffmpeg"); });
  remove_stale_temporaries(dest_dir);
  const VideoEncoder encoder = detect_encoder(locate_ffmpeg());
  const FilterPreset preset = find_preset(request.preset_id);
  const WorkerPlan plan = plan_workers(available_processors(), encoder,
                                       memory_worker_cap(installed_memory_bytes()), clips);

  BatchContext batch;
  batch.dest_dir = dest_dir;
  batch.dest_folder = *folder;
  batch.temporaries = tools.temporaries ? tools.temporaries : std::make_shared<TemporaryFiles>();
  batch.held = std::make_shared<HeldUntilEnd>();
  std::vector<HeldNumber> numbers =
      reserve_batch_numbers(dest_dir, *folder, *batch.temporaries, clips);
  batch.preset = preset;
  batch.intensity = request.intensity;
  batch.sharpness = request.sharpness;
  batch.size_mode = request.size_mode;
  batch.slow_all = request.slow_all;
  batch.encoder = encoder;
  batch.filter_threads = plan.filter_threads;
  batch.events = ProgressContext{
      sink, clips, batch_encoder_label(encoder, plan.workers),
      batch_stage_line(plan.workers, request.slow_all,
                       count_slowed(request.videos, request.slow_all), clips, request.size_mode),
      tools.progress_clock};
  batch.cancel = cancel;
  batch.queue = std::make_shared<ExportQueue>();
  batch.progress = std::make_shared<GuardedProgress>();
  batch.locate_ffmpeg = locate_ffmpeg;
  batch.registered_path = tools.registered_path;

  for (std::uint64_t i = 0; i < clips; ++i) {
    batch.queue->push(ExportJob{i, std::move(request.videos[i]), std::move(numbers[i].output_name),
                                std::move(numbers[i].file)});
  }

  {
    std::lock_guard lock(batch.progress->mutex);
    batch.progress->state = SharedProgress::create(clips, plan.workers, batch.events.now());
    emit_if_ready(batch.progress->state, batch.events, true);
  }

  {
    std::vector<std::jthread> workers;
    workers.reserve(plan.workers);
    for (std::size_t w = 0; w < plan.workers; ++w) {
      try {
        workers.emplace_back([&batch, w] { batch_worker(batch, w); });
      } catch (const std::system_error&) {
        // The system is out of threads: the workers already running take
        // the whole queue. With none at all, the worker runs here.
        if (workers.empty()) batch_worker(batch, w);
        break;
      }
    }
  }  // joins every worker
  // The numbers go with the batch: the files of failed clips, and those of
  // the clips a cancel left untaken.
  for (const TemporaryFile& file : batch.held->take_all()) batch.temporaries->discard(file);
  while (std::optional<ExportJob> untaken = batch.queue->take()) {
    if (untaken->temporary) batch.temporaries->discard(*untaken->temporary);
  }

  const bool cancelled = cancel->load();
  std::lock_guard lock(batch.progress->mutex);
  const SharedProgress& progress = batch.progress->state;
  BatchDoneEvent done;
  done.exported_count = progress.exported;
  done.failed_count = progress.failed;
  done.cancelled = cancelled;
  done.elapsed_sec =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  done.total_input_bytes = progress.input_bytes;
  done.total_output_bytes = progress.output_bytes;
  done.dest_dir = request.dest_dir;
  done.encoder_label = batch.events.encoder_label;
  done.errors = progress.errors;
  done.slow_enabled = request.slow_all;
  done.slow_applied_count = progress.slow_applied;
  done.slow_already_count = progress.slow_already;
  done.slow_low_fps_count = progress.slow_low_fps;
  done.renamed = progress.renamed;
  send_done(sink, done);
}

}  // namespace zarvel
