// FpsPlan: the frame-rate plan of one exported clip, read by the filter
// chain (timing), the encoder (bit rates, progress, metadata comment).
#pragma once

#include <cstdint>

#include "model/video_item.h"

namespace zarvel {

struct FpsPlan {
  std::uint32_t fps = 30;  // output frame rate: 30 or 60
  bool slow = false;       // exported at half speed

  bool operator==(const FpsPlan&) const = default;
};

// The plan of one clip: slowed when `slow_all` is on, the clip's fps is
// finite with fps + 0.05 >= 59, and it is not already slow; 60 fps only for a
// slowed clip of 99.5 fps or more, 30 otherwise. Pure; any thread.
FpsPlan plan_fps(const VideoItem& item, bool slow_all);

}  // namespace zarvel
