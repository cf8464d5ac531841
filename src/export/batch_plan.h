// The per-batch decisions that need no outside program: how many clips are
// encoded at once, with how many filter threads, and the texts the page shows
// for the whole batch. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "export/encode.h"
#include "export/export_request.h"
#include "model/video_item.h"

namespace zarvel {

struct WorkerPlan {
  std::uint64_t workers = 1;    // simultaneous ffmpeg runs, at least 1
  unsigned filter_threads = 2;  // "-filter_threads" of every run, 2 to 4
  bool operator==(const WorkerPlan&) const = default;
};

// From the processors, the encoder, the memory cap and the number of clips:
// hardware (P + 1) / 2 within 2..6, software P / 3 within 2..4, then at most
// the memory cap and at most the clips (0 clips count as 1).
WorkerPlan plan_workers(std::uint64_t processors, VideoEncoder encoder, std::uint64_t memory_cap,
                        std::uint64_t clips);

// The processors the system lets this program use; 4 when it cannot tell.
std::uint64_t available_processors();

// The encoder's label, with " · W× paralelo" from two workers on.
std::string batch_encoder_label(VideoEncoder encoder, std::uint64_t workers);

// Clips that a batch slows down (the request's slowAll and each clip's rate).
std::uint64_t count_slowed(const std::vector<VideoItem>& videos, bool slow_all);

// "Modo Turbo GPU + CPU · W vídeo(s) simultâneo(s) · 1080p · sem áudio[ ·
// slow-motion 50% em E de N] · <size word>".
std::string batch_stage_line(std::uint64_t workers, bool slow_all, std::uint64_t slowed,
                             std::uint64_t clips, FileSizeMode size_mode);

}  // namespace zarvel
