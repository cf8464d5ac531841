/*
 * Sizes a batch's parallel encoding and builds the batch-wide texts the page shows. plan_workers
 * turns a processor count, such as the one available_processors reports, into a count of
 * simultaneous runs and their filter threads. The label and stage-line functions only format
 * values they are given, and count_slowed asks plan_fps which clips get slow motion.
 */
#include "export/batch_plan.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <thread>

#include "filters/fps_plan.h"

namespace zarvel {

WorkerPlan plan_workers(std::uint64_t processors, VideoEncoder encoder, std::uint64_t memory_cap,
                        std::uint64_t clips) {
  // Example with 8 processors: hardware gives (8 + 1) / 2 = 4, software gives 8 / 3 = 2, which the
  // clamp keeps.
  std::uint64_t workers = encoder == VideoEncoder::kVideoToolbox
                              ? std::clamp<std::uint64_t>((processors + 1) / 2, 2, 6)
                              : std::clamp<std::uint64_t>(processors / 3, 2, 4);
  workers = std::min(workers, memory_cap);
  // Zero clips count as one, so the worker count never drops to zero here.
  workers = std::min(workers, std::max<std::uint64_t>(clips, 1));
  // A memory cap of 0 would otherwise leave no worker.
  workers = std::max<std::uint64_t>(workers, 1);
  // The processors left per worker, e.g. 12 processors and 4 workers give 3 filter threads.
  const auto threads = std::clamp<std::uint64_t>(processors / workers, 2, 4);
  return WorkerPlan{workers, static_cast<unsigned>(threads)};
}

std::uint64_t available_processors() {
#if defined(__linux__)
  // The processors this program may run on (taskset, a container's cpuset),
  // not every processor of the machine.
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<std::uint64_t>(count);
  }
#endif
  const unsigned count = std::thread::hardware_concurrency();
  // hardware_concurrency may report 0 when it cannot tell.
  return count == 0 ? 4 : count;
}

std::string batch_encoder_label(VideoEncoder encoder, std::uint64_t workers) {
  std::string label = encoder_label(encoder);
  // A single worker gets no parallel suffix.
  if (workers >= 2) label += " · " + std::to_string(workers) + "× paralelo";
  return label;
}

std::uint64_t count_slowed(const std::vector<VideoItem>& videos, bool slow_all) {
  return static_cast<std::uint64_t>(
      std::count_if(videos.begin(), videos.end(),
                    [&](const VideoItem& v) { return plan_fps(v, slow_all).slow; }));
}

std::string batch_stage_line(std::uint64_t workers, bool slow_all, std::uint64_t slowed,
                             std::uint64_t clips, FileSizeMode size_mode) {
  std::string slow_piece;
  if (slow_all) {
    slow_piece = " · slow-motion 50% em " + std::to_string(slowed) + " de " + std::to_string(clips);
  }
  return "Modo Turbo GPU + CPU · " + std::to_string(workers) +
         " vídeo(s) simultâneo(s) · 1080p · sem áudio" + slow_piece + " · " +
         file_size_word(size_mode);
}

}  // namespace zarvel
