// FilterParams: one colour grade, the vocabulary shared by the look
// catalogue, the automatic analysis, the export's filter chain and the page's
// preview. A plain value; no member checks its own range (the filter chain
// clamps what it writes).
#pragma once

#include <array>

#include "common/json.h"

namespace zarvel {

// Every member starts at its neutral value, so a default FilterParams
// changes nothing.
struct FilterParams {
  float brightness = 0;                  // exposure offset, added
  float contrast = 1;                    // contrast factor
  float gamma = 1;                       // gamma factor
  float saturation = 1;                  // 0 gives black and white
  float vibrance = 0;                    // saturation boost favouring weakly saturated colours
  float temperature = 0;                 // positive warms (more red, less blue), negative cools
  std::array<float, 3> shadow_rgb{};     // red, green, blue offsets for the shadows
  std::array<float, 3> highlight_rgb{};  // red, green, blue offsets for the highlights
  float sharpness = 0;                   // unsharp amount; 0 is no sharpening

  bool operator==(const FilterParams&) const = default;
};

// The nine members in declaration order, with the JSON names brightness,
// contrast, gamma, saturation, vibrance, temperature, shadowRgb,
// highlightRgb, sharpness; every number in its shortest 32-bit form.
Json to_json(const FilterParams& params);

}  // namespace zarvel
