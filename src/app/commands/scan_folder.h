// The folder scan behind `scan_folder`: checks the folder, lists its videos,
// registers every file at the media server under its media id, probes the
// files on a small pool of threads and stores the result in AppState.
//
// Thread: the shell's command thread (one command at a time). The probe
// workers live only inside one call and are joined before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "common/result.h"
#include "model/video_item.h"

namespace zarvel {

// What probes one file: path, media id and stream address in, an item out.
// Called from several worker threads at once.
using ProbeFunction =
    std::function<Result<VideoItem>(const std::filesystem::path&, std::string, std::string)>;

// "v{:04}" of the 1-based position: media_id(0) is "v0001", media_id(9999)
// is "v10000".
std::string media_id(std::size_t index);

// How many probes run at once: the processors clamped to 2..8, then no more
// than the jobs, never below 1.
std::size_t scan_worker_count(std::uint64_t processors, std::size_t jobs);

// The whole scan. Errors are the user texts "Pasta de origem inválida.", the
// listing's text, "Nenhum vídeo encontrado nesta pasta (.mp4, .mov, .m4v,
// .mkv)." and "Não foi possível ler os vídeos desta pasta.". `probe` empty:
// probe_video with the ffprobe that find_binary picks.
Result<std::vector<VideoItem>> scan_folder(AppState& state, const std::string& path,
                                           const ProbeFunction& probe = {});

}  // namespace zarvel
