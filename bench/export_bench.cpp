// The export engine against the same ffmpeg work run by hand. Driven by
// bench/export_bench.sh, which makes the clips and times the other runners.
//
//   export_bench commands <clips-dir> <out-dir> <script-dir>
//       writes one shell script per clip holding exactly the ffmpeg command
//       that run_batch runs for it (same look, filter chain, encoder
//       settings and filter threads), writing into <out-dir>
//   export_bench batch <clips-dir> <out-dir>
//       runs run_batch over the clips into <out-dir> and prints its wall time
//
// Both probe the clips as the folder scan does, in listing order, and use
// the same request: look "esporte_vivo" at intensity 1, "precise"
// sharpening, size "medium", no slow motion.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"
#include "export/batch_plan.h"
#include "export/batch_worker.h"
#include "export/encode.h"
#include "export/memory.h"
#include "export/run_batch.h"
#include "filters/blend.h"
#include "filters/filter_chain.h"
#include "filters/presets.h"
#include "media/listing.h"
#include "media/probe.h"
#include "media/source_path.h"
#include "media/tools.h"

namespace {

namespace fs = std::filesystem;
using namespace zarvel;

ExportRequest bench_request(const fs::path& clips, const fs::path& out) {
  ExportRequest req;
  req.dest_dir = out.string();
  req.preset_id = "esporte_vivo";
  req.intensity = 1.0f;
  req.sharpness = SharpnessMode::kPrecise;
  req.size_mode = FileSizeMode::kMedium;
  auto paths = list_videos_in_dir(clips);
  if (!paths) {
    std::fprintf(stderr, "%s\n", paths.error().c_str());
    std::exit(1);
  }
  for (const auto& path : *paths) {
    // Texts are appended, not built as "literal" + text: GCC 12 warns falsely
    // on that form in Release builds.
    std::string id = "v";
    id += zero_pad(req.videos.size() + 1, 4);
    auto item = probe_video(path, id, "");
    if (!item) {
      std::fprintf(stderr, "%s\n", item.error().c_str());
      std::exit(1);
    }
    req.videos.push_back(*item);
  }
  return req;
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

int write_commands(const fs::path& clips, const fs::path& out, const fs::path& scripts) {
  const ExportRequest req = bench_request(clips, out);
  const FilterPreset preset = find_preset(req.preset_id);
  const WorkerPlan plan =
      plan_workers(available_processors(), VideoEncoder::kX264,
                   memory_worker_cap(installed_memory_bytes()), req.videos.size());
  fs::create_directories(scripts);
  for (std::size_t i = 0; i < req.videos.size(); ++i) {
    const VideoItem& item = req.videos[i];
    EncodeJob job;
    job.item = item;
    job.input = source_path(item, {});  // what run_batch reads without a media server
    job.plan = plan_fps(item, req.slow_all);
    job.vf =
        build_clip_vf(blend_params(preset.params, req.intensity, req.sharpness), item, job.plan);
    job.filter_threads = plan.filter_threads;
    job.size_mode = req.size_mode;
    std::string line = "exec ";
    line += shell_quote(find_binary("ffmpeg"));
    for (const auto& arg : encode_args(job, VideoEncoder::kX264, false)) {
      line += ' ';
      line += shell_quote(arg);
    }
    std::string script = "clip";
    script += zero_pad(i + 1, 2);
    script += ".sh";
    // ffmpeg writes into the file handed to it as descriptor 3, as in a batch.
    line += " 3>" + shell_quote((out / export_file_name(i + 1)).string());
    std::ofstream(scripts / script) << "#!/bin/sh\n" << line << " >/dev/null\n";
  }
  std::printf("%zu commands, %llu workers planned, %u filter threads\n", req.videos.size(),
              static_cast<unsigned long long>(plan.workers), plan.filter_threads);
  return 0;
}

int run(const fs::path& clips, const fs::path& out) {
  ExportRequest req = bench_request(clips, out);
  std::mutex mutex;
  std::size_t progress_events = 0;
  std::string done;
  EventSink sink([&](std::string_view name, const Json& payload) {
    std::lock_guard lock(mutex);
    if (name == kBatchDoneEventName) {
      done = json_text(payload);
    } else {
      ++progress_events;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  run_batch(sink, std::move(req), std::make_shared<std::atomic<bool>>(false));
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("wall %.3f s, %zu progress events\n%s\n", wall, progress_events, done.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "commands" && argc == 5) return write_commands(argv[2], argv[3], argv[4]);
  if (mode == "batch" && argc == 4) return run(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: export_bench commands <clips> <out> <scripts>\n"
               "       export_bench batch <clips> <out>\n");
  return 2;
}
