// Slow-motion detection: whether a probed clip is already slowed (by our own
// export or by the camera), whether it may be slowed, and at which rate a
// slowed export runs. Pure apart from reading the camera file beside the
// clip; safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "model/slow_rules.h"
#include "model/video_item.h"

namespace zarvel {

// The five slow-motion members of a VideoItem.
struct SlowDetection {
  SlowStatus status = SlowStatus::kLowFps;
  bool already_slow = false;   // exactly when status is kAlreadySlow
  std::string note;            // why it is already slow; empty otherwise
  std::string source;          // "zarvel", "camera" or empty
  std::uint32_t out_fps = 30;  // 60 for sources of 99.5 fps and more
};

// `probe` is the ffprobe document (null or anything else when unreadable),
// `clip` the clip's path, `fps` its frame rate. Never fails: an unusable
// camera file only means that it says nothing.
SlowDetection detect_slow_motion(const Json& probe, const std::filesystem::path& clip, double fps);

// A frame rate for a note: two decimals at most, no trailing zeros, decimal
// comma (29.97 -> "29,97", 100 -> "100", 23.976 -> "23,98").
std::string fmt_num(double x);

}  // namespace zarvel
