/*
 * Maps SharpnessMode to its JSON text and to its amount through two tables indexed by the enum's
 * position. The order of the enumerators, of kNames and of kAmounts must stay aligned.
 */
#include "filters/sharpness.h"

#include <array>
#include <string_view>

namespace zarvel {

namespace {

// Indexed by the mode's position.
constexpr std::array<std::string_view, 4> kNames = {"off", "soft", "precise", "strong"};
constexpr std::array<float, 4> kAmounts = {0.0f, 0.45f, 0.8f, 1.25f};

}  // namespace

const char* sharpness_mode_name(SharpnessMode mode) {
  // data() is NUL-terminated here only because every view refers to a whole string literal.
  return kNames[static_cast<size_t>(mode)].data();
}

ReadError read_sharpness_mode(const Json& value, SharpnessMode& out) {
  size_t index = 0;
  if (auto error = read_choice(value, "SharpnessMode", kNames, index)) return error;
  // read_choice reports a position in kNames, which is turned back into the enumerator at that
  // position.
  out = static_cast<SharpnessMode>(index);
  return std::nullopt;
}

float sharpness_amount(SharpnessMode mode) {
  return kAmounts[static_cast<size_t>(mode)];
}

}  // namespace zarvel
