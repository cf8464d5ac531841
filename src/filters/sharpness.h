// SharpnessMode: the sharpening level the user picks for an export. Its
// amount replaces a look's own sharpness, in the export and in the preview.
#pragma once

#include "common/json.h"

namespace zarvel {

enum class SharpnessMode { kOff, kSoft, kPrecise, kStrong };

// The JSON text of a mode: "off", "soft", "precise", "strong".
const char* sharpness_mode_name(SharpnessMode mode);

// Strict reading: the exact text (case matters, nothing trimmed), or an object
// with that text as its only member and null as its value. Anything else is
// refused with an error listing the four texts.
ReadError read_sharpness_mode(const Json& value, SharpnessMode& out);

// 0.0, 0.45, 0.8 and 1.25 for off, soft, precise and strong.
float sharpness_amount(SharpnessMode mode);

}  // namespace zarvel
