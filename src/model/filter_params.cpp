/*
 * Writes a FilterParams as the JSON object the page reads, one key per member, with each colour
 * triple as a three-number array.
 */
#include "model/filter_params.h"

namespace zarvel {

namespace {

// Positions 0, 1 and 2 hold red, green and blue.
Json rgb_json(const std::array<float, 3>& rgb) {
  return Json::array({json_f32(rgb[0]), json_f32(rgb[1]), json_f32(rgb[2])});
}

}  // namespace

Json to_json(const FilterParams& params) {
  Json out = Json::object();
  out["brightness"] = json_f32(params.brightness);
  out["contrast"] = json_f32(params.contrast);
  out["gamma"] = json_f32(params.gamma);
  out["saturation"] = json_f32(params.saturation);
  out["vibrance"] = json_f32(params.vibrance);
  out["temperature"] = json_f32(params.temperature);
  out["shadowRgb"] = rgb_json(params.shadow_rgb);
  out["highlightRgb"] = rgb_json(params.highlight_rgb);
  out["sharpness"] = json_f32(params.sharpness);
  return out;
}

}  // namespace zarvel
