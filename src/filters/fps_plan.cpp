#include "filters/fps_plan.h"

#include <cmath>

namespace zarvel {

FpsPlan plan_fps(const VideoItem& item, bool slow_all) {
  const bool slow =
      slow_all && std::isfinite(item.fps) && item.fps + 0.05 >= 59.0 && !item.already_slow;
  return FpsPlan{slow && item.fps >= 99.5 ? 60u : 30u, slow};
}

}  // namespace zarvel
