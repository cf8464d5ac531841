/*
 * Blends a look's grade towards neutral by an intensity clamped to 0..1: brightness, contrast,
 * gamma and saturation scale their distance from neutral, the other members scale their plain
 * value, and sharpness comes from the mode alone.
 */
#include "filters/blend.h"

namespace zarvel {

FilterParams blend_params(const FilterParams& look, float intensity, SharpnessMode mode) {
  float k = intensity;
  if (k < 0.0f) k = 0.0f;
  if (k > 1.0f) k = 1.0f;
  // For example, contrast 1.4 at intensity 0.5 gives (1.4 - 1) * 0.5 + 1 = 1.2. Intensity 0 yields
  // every neutral value.
  auto from = [k](float value, float neutral) { return (value - neutral) * k + neutral; };
  auto scaled = [k](float value) { return value * k; };

  FilterParams out;
  out.brightness = from(look.brightness, 0.0f);
  out.contrast = from(look.contrast, 1.0f);
  out.gamma = from(look.gamma, 1.0f);
  out.saturation = from(look.saturation, 1.0f);
  out.vibrance = scaled(look.vibrance);
  out.temperature = scaled(look.temperature);
  for (size_t c = 0; c < 3; ++c) {
    out.shadow_rgb[c] = scaled(look.shadow_rgb[c]);
    out.highlight_rgb[c] = scaled(look.highlight_rgb[c]);
  }
  out.sharpness = sharpness_amount(mode);
  return out;
}

}  // namespace zarvel
