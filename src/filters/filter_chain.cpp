/*
 * Builds the text passed after "-vf" for one clip by appending filter elements to a list in a
 * fixed order and joining them with commas: timing, crop, scale, pixel aspect, HDR tone mapping,
 * colour grade, sharpening, then the output pixel format. Colour-balance mode decides whether
 * vibrance and temperature are folded into the eq filter or get their own vibrance and
 * colorbalance filters. build_clip_vf takes hdr, downscale and even_crop from the VideoItem and
 * hands them to build_ffmpeg_vf.
 */
#include "filters/filter_chain.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace zarvel {

namespace {

// Landscape input (iw >= ih) caps the height at 1080 and lets -2 pick an even width; portrait
// input caps the width instead. The min() never enlarges: 3840x2160 becomes 1920x1080, while
// 1280x720 keeps its height of 720.
constexpr std::string_view kScale =
    "scale=w='if(gte(iw,ih),-2,min(1080,iw))':h='if(gte(iw,ih),min(1080,ih),-2)':flags=bicubic";
// Trims at most one column and one row; a no-op on even sizes.
constexpr std::string_view kEvenCrop = "crop=w=trunc(iw/2)*2:h=trunc(ih/2)*2:x=0:y=0";
// PQ and HLG material is BT.2020; cameras and editors often tag only the
// transfer, and zscale refuses frames whose primaries or matrix are unknown.
// Stating BT.2020 first changes nothing for fully tagged clips.
constexpr std::string_view kHdrToSdr =
    "setparams=color_primaries=bt2020:colorspace=bt2020nc,zscale=t=linear:npl=100,format=gbrpf32le,"
    "tonemap=tonemap=hable:desat=0,"
    "zscale=p=bt709:t=bt709:m=bt709:r=tv,format=yuv420p";

// Below lo gives lo, above hi gives hi, anything else (NaN included) passes.
float clamp_to(float value, float lo, float hi) {
  if (value < lo) return lo;
  if (value > hi) return hi;
  return value;
}

// The difference must be strictly greater than the tolerance, so a value exactly at neutral plus
// the tolerance counts as unchanged.
bool differs(float value, float neutral, float tolerance) {
  return std::fabs(value - neutral) > tolerance;
}

std::string f4(float value) {
  return format_fixed(value, 4);
}

struct EqValues {
  float saturation;
  float gamma_r;
  float gamma_b;
};

// In colour-balance mode vibrance and temperature get their own filters;
// otherwise they are folded into the eq filter's saturation and red/blue gammas.
EqValues eq_values(const FilterParams& p, bool cb_mode) {
  // Temperature goes to colorbalance in this mode, so the red and blue gammas stay neutral and
  // only saturation is clamped.
  if (cb_mode) return {clamp_to(p.saturation, 0.0f, 2.5f), 1.0f, 1.0f};
  float s = p.saturation;
  // Vibrance is folded in only when the grade keeps colour (saturation above 0.05). For example,
  // saturation 1.08 and vibrance 0.14 give 1.08 + 0.063 = 1.143.
  if (p.saturation > 0.05f && std::fabs(p.vibrance) > 0.005f) s = p.saturation + 0.45f * p.vibrance;
  EqValues eq{clamp_to(s, 0.0f, 2.5f), 1.0f, 1.0f};
  // Warm temperature raises red gamma and lowers blue by the same step. For example, temperature
  // 0.08 gives m = 0.044, so gamma_r is 1.044 and gamma_b is 0.956.
  if (p.saturation > 0.05f && std::fabs(p.temperature) > 0.002f) {
    const float m = 0.55f * p.temperature;
    eq.gamma_r = clamp_to(1.0f + m, 0.75f, 1.35f);
    eq.gamma_b = clamp_to(1.0f - m, 0.75f, 1.35f);
  }
  return eq;
}

std::string colorbalance_element(const FilterParams& p) {
  const float t = p.temperature;
  // Temperature shifts red up and blue down in shadows (0.25t), midtones (0.35t) and highlights
  // (0.3t), leaving green alone. This order must match kOptions, which has no green midtone entry.
  const float values[] = {p.shadow_rgb[0] + 0.25f * t,
                          p.shadow_rgb[1],
                          p.shadow_rgb[2] - 0.25f * t,
                          0.35f * t,
                          -0.35f * t,
                          p.highlight_rgb[0] + 0.3f * t,
                          p.highlight_rgb[1],
                          p.highlight_rgb[2] - 0.3f * t};
  constexpr std::string_view kOptions[] = {"rs", "gs", "bs", "rm", "bm", "rh", "gh", "bh"};
  std::string out = "colorbalance=";
  for (size_t i = 0; i < std::size(values); ++i) {
    if (i > 0) out += ':';
    out += kOptions[i];
    out += '=';
    // Each of the eight values is clamped to ±0.5 and written with four decimals.
    out += f4(clamp_to(values[i], -0.5f, 0.5f));
  }
  return out;
}

}  // namespace

std::string build_ffmpeg_vf(const FilterParams& params, bool hdr, bool downscale, FpsPlan plan,
                            bool even_crop) {
  std::vector<std::string> chain;
  // The timestamps are doubled before fps runs, so the rate conversion works on the slowed
  // timeline and keeps plan.fps frames per second of the longer clip.
  if (plan.slow) chain.push_back("setpts=" + format_fixed(2.0, 1) + "*PTS");
  chain.push_back("fps=" + std::to_string(plan.fps));
  // The crop comes before the scale, so a source with a short side of 1080 or less reaches the
  // encoder at an even size.
  if (even_crop) chain.emplace_back(kEvenCrop);
  if (downscale) chain.emplace_back(kScale);
  chain.emplace_back("setsar=1");
  // Tone mapping runs before any grading, so the eq, vibrance and colorbalance values act on
  // BT.709 SDR frames.
  if (hdr) chain.emplace_back(kHdrToSdr);

  bool cb_mode = false;
  // Colour-balance mode is on as soon as any shadow or highlight component exceeds 0.002 in
  // magnitude.
  for (size_t c = 0; c < 3; ++c) {
    if (std::fabs(params.shadow_rgb[c]) > 0.002f || std::fabs(params.highlight_rgb[c]) > 0.002f) {
      cb_mode = true;
    }
  }
  const EqValues eq = eq_values(params, cb_mode);
  // eq is left out entirely when every value is within 0.001 of neutral.
  if (differs(params.brightness, 0.0f, 0.001f) || differs(params.contrast, 1.0f, 0.001f) ||
      differs(params.gamma, 1.0f, 0.001f) || differs(eq.gamma_r, 1.0f, 0.001f) ||
      differs(eq.saturation, 1.0f, 0.001f) || differs(eq.gamma_b, 1.0f, 0.001f)) {
    chain.push_back("eq=brightness=" + f4(clamp_to(params.brightness, -0.5f, 0.5f)) +
                    ":contrast=" + f4(clamp_to(params.contrast, 0.5f, 2.0f)) + ":gamma=" +
                    f4(clamp_to(params.gamma, 0.5f, 2.0f)) + ":saturation=" + f4(eq.saturation) +
                    ":gamma_r=" + f4(eq.gamma_r) + ":gamma_b=" + f4(eq.gamma_b));
  }
  // A grade with saturation of 0.05 or less, such as a black-and-white one, gets neither vibrance
  // nor colorbalance, even in colour-balance mode.
  const bool colour = params.saturation > 0.05f;
  if (cb_mode && colour && std::fabs(params.vibrance) > 0.005f) {
    chain.push_back("vibrance=intensity=" + f4(clamp_to(params.vibrance, -1.0f, 1.0f)));
  }
  if (cb_mode && colour) chain.push_back(colorbalance_element(params));
  // The luma amount is capped at 1.5 on a 5x5 matrix. The chroma matrix is 3x3 with an amount of
  // 0, so colour is not sharpened.
  if (params.sharpness > 0.05f) {
    chain.push_back("unsharp=5:5:" + format_fixed(std::min(params.sharpness, 1.5f), 3) +
                    ":3:3:0.0");
  }
  // Whatever filters ran before it, the last element states 8-bit 4:2:0 output.
  chain.emplace_back("format=yuv420p");

  std::string out;
  for (const std::string& element : chain) {
    if (!out.empty()) out += ',';
    out += element;
  }
  return out;
}

bool needs_downscale(const VideoItem& item) {
  return item.out_width != item.width || item.out_height != item.height;
}

bool needs_even_crop(const VideoItem& item) {
  const bool odd = item.width % 2 != 0 || item.height % 2 != 0;
  // For a short side above 1080, the scale's -2 already yields even sizes. For example, 1279x719
  // is cropped to 1278x718, while 1921x1081 is not cropped.
  return odd && std::min(item.width, item.height) <= 1080;
}

std::string build_clip_vf(const FilterParams& params, const VideoItem& item, FpsPlan plan) {
  return build_ffmpeg_vf(params, item.is_hdr, needs_downscale(item), plan, needs_even_crop(item));
}

}  // namespace zarvel
