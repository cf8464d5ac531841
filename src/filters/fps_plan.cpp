/*
 * Decides one clip's output rate and whether it is slowed, using fast_enough_to_slow and
 * slowed_output_fps for the threshold and the slowed rate; an unslowed clip always gets 30.
 */
#include "filters/fps_plan.h"

#include "model/slow_rules.h"

namespace zarvel {

FpsPlan plan_fps(const VideoItem& item, bool slow_all) {
  const bool slow = slow_all && fast_enough_to_slow(item.fps) && !item.already_slow;
  return FpsPlan{slow ? slowed_output_fps(item.fps) : 30u, slow};
}

}  // namespace zarvel
