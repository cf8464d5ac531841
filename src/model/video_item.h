// VideoItem: one video of the imported folder, as the probe built it. The
// scan returns the list to the page, the state keeps it by id and the page
// sends it back unchanged inside an export request.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace zarvel {

enum class SlowStatus { kEligible, kAlreadySlow, kLowFps };

struct VideoItem {
  std::string id;         // media id, "v0001" onward
  std::string path;       // invalid UTF-8 replaced by U+FFFD
  std::string file_name;  // "video.mp4" when the path has no usable last component
  std::uint64_t size_bytes = 0;
  std::uint32_t width = 1920;  // display size, after rotation
  std::uint32_t height = 1080;
  std::uint32_t out_width = 1920;  // export size
  std::uint32_t out_height = 1080;
  double duration_sec = 0;
  double fps = 30;
  bool has_audio = false;
  bool is_hdr = false;
  std::string stream_url;
  bool already_slow = false;  // exactly when slow_status is kAlreadySlow
  std::string slow_note;
  std::string slow_source;  // "camera", "zarvel" or empty
  SlowStatus slow_status = SlowStatus::kLowFps;
  std::uint32_t slow_out_fps = 30;  // 30 or 60

  bool operator==(const VideoItem&) const = default;
};

// SlowStatus as its JSON text: "eligible", "alreadySlow", "lowFps".
const char* slow_status_name(SlowStatus status);
ReadError read_slow_status(const Json& value, SlowStatus& out);

// The 18 members in order, written compactly by json_text.
Json to_json(const VideoItem& item);
// Strict reading: object or array form; errors name "struct VideoItem".
ReadError read_video_item(const Json& value, VideoItem& out);

}  // namespace zarvel
