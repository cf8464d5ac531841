// The slow-motion rules the probe, the filter chain and the export share: the
// frame rates that may be slowed, the rate a slowed export runs at, and the
// mark a slowed export leaves in its file.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

namespace zarvel {

// Written by the export as the container's "comment" of every slowed file;
// a later probe that finds it (in any letter case) knows the file is slowed.
inline constexpr std::string_view kExportMark = "Zarvel slow-motion 50%";

// A clip may be slowed from 58.95 fps up (a finite rate plus 0.05 reaching
// 59), and a slowed export runs at 60 fps from a 99.5 fps source up, else at 30.
inline bool fast_enough_to_slow(double fps) {
  return std::isfinite(fps) && fps + 0.05 >= 59;
}
inline std::uint32_t slowed_output_fps(double fps) {
  return fps >= 99.5 ? 60 : 30;
}

}  // namespace zarvel
