// Probing one video file into a VideoItem with ffprobe. Every call is
// independent (no shared state): the folder scan runs several at once on its
// worker threads. Each call blocks while ffprobe runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "model/video_item.h"

namespace zarvel {

// Probes `path` with the ffprobe that find_binary picks. Fails only with
// "Erro ao ler arquivo: ..." (no metadata for the path) or "Falha ao
// executar ffprobe: ..." (ffprobe could not be started); a file ffprobe
// cannot read still gives an item with the default size, rate and flags.
Result<VideoItem> probe_video(const std::filesystem::path& path, std::string id,
                              std::string stream_url);

// The same with a given ffprobe program.
Result<VideoItem> probe_video_with(const std::string& ffprobe, const std::filesystem::path& path,
                                   std::string id, std::string stream_url);

// The ffprobe arguments for one file, in order.
std::vector<std::string> ffprobe_arguments(const std::filesystem::path& path);

// What the ffprobe document says about the video, with defaults for
// everything it does not say: 1920x1080 (after rotation), 30 fps, no
// duration, no audio, not HDR.
struct ProbeFacts {
  std::uint32_t width = 1920;  // display size, after rotation
  std::uint32_t height = 1080;
  double duration_sec = 0;
  double fps = 30;
  bool has_audio = false;
  bool is_hdr = false;
};
ProbeFacts read_probe_facts(const Json& document);

// The item for a file of `size_bytes` whose ffprobe document is `document`
// (null when ffprobe printed nothing usable).
VideoItem item_from_probe(const Json& document, const std::filesystem::path& path,
                          std::uint64_t size_bytes, std::string id, std::string stream_url);

// A frame rate written as "num/den" or as a plain number. Nothing when a
// part is not a number or the denominator is not above 0; the caller rejects
// results that are not finite or not above 0.
std::optional<double> parse_fraction(std::string_view text);

// The size of the exported file for a display size: the short side at most
// 1080 (never enlarged), the long side scaled to keep the shape, both even
// and at least 2; 1920x1080 when either side is 0.
struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};
FrameSize export_size(std::uint32_t width, std::uint32_t height);

}  // namespace zarvel
