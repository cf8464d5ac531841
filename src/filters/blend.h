// The intensity blend: turns a look's grade, the user's intensity and the
// sharpening level into the grade one clip is exported with. The page's
// preview applies the same rule, so both agree on every value.
#pragma once

#include "filters/sharpness.h"
#include "model/filter_params.h"

namespace zarvel {

// Every member moves from its neutral value towards the look's value in
// proportion to the intensity, clamped to 0..1 (all in 32-bit arithmetic);
// sharpness is the amount of `mode`, never scaled. Pure; any thread.
FilterParams blend_params(const FilterParams& look, float intensity, SharpnessMode mode);

}  // namespace zarvel
