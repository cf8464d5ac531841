/*
 * Checks the exact text of the video filter chain built from blended look parameters, and the clip
 * and frame-rate decisions that shape it. Each test either compares a whole chain byte for byte or
 * searches it for one fragment, so a change in element order, number formatting, clamping or
 * thresholds fails here. Elements that appear always keep one order: setpts, fps, crop, scale,
 * setsar, the HDR tone-mapping block, eq, vibrance, colorbalance, unsharp and a closing
 * format=yuv420p. The helpers fix the SDR, no-downscale, 30 fps case, so most tests vary only the
 * parameters.
 */
#include "filters/filter_chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "filters/blend.h"
#include "filters/presets.h"

namespace zarvel {
namespace {

constexpr FpsPlan kPlain{30, false};

FilterParams blended(const char* look, float intensity, SharpnessMode mode) {
  return blend_params(find_preset(look).params, intensity, mode);
}

// With SDR, no downscale and the plain plan, only the parameters change the chain.
std::string chain_of(const FilterParams& params) {
  return build_ffmpeg_vf(params, false, false, kPlain);
}

TEST(FilterChain, WorkedChainsOfTheLooks) {
  struct Case {
    const char* look;
    float intensity;
    SharpnessMode mode;
    // HDR adds the bt2020-to-bt709 tone-mapping block, ending in its own format=yuv420p, ahead of
    // eq.
    bool hdr;
    // Downscaling adds a scale that caps the short side at 1080; -2 keeps the aspect with an even
    // size.
    bool downscale;
    // A slow plan such as {60, true} puts setpts=2.0*PTS ahead of fps=60.
    FpsPlan plan;
    const char* expected;
  };
  // auto has no tints, so its vibrance 0.14 folds into eq saturation (1.08 becomes 1.1430) with no
  // vibrance element. esporte_vivo has tints, so its saturation stays 1.1600 and vibrance and
  // colorbalance get their own elements. At half intensity each deviation halves: contrast 1.13
  // becomes 1.0650, rh 0.0290 becomes 0.0145.
  const Case cases[] = {
      {"auto", 1.0f, SharpnessMode::kPrecise, false, false, kPlain,
       "fps=30,setsar=1,eq=brightness=0.0100:contrast=1.0700:gamma=1.0300:saturation=1.1430:"
       "gamma_r=1.0000:gamma_b=1.0000,unsharp=5:5:0.800:3:3:0.0,format=yuv420p"},
      {"esporte_vivo", 1.0f, SharpnessMode::kPrecise, false, false, kPlain,
       "fps=30,setsar=1,eq=brightness=0.0150:contrast=1.1300:gamma=1.0400:saturation=1.1600:"
       "gamma_r=1.0000:gamma_b=1.0000,vibrance=intensity=0.2200,colorbalance=rs=0.0075:gs=0.0000:"
       "bs=0.0025:rm=0.0105:bm=-0.0105:rh=0.0290:gh=0.0100:bh=-0.0190,unsharp=5:5:0.800:3:3:0.0,"
       "format=yuv420p"},
      {"pb_contraste", 1.0f, SharpnessMode::kOff, false, false, kPlain,
       "fps=30,setsar=1,eq=brightness=0.0000:contrast=1.2400:gamma=0.9800:saturation=0.0000:"
       "gamma_r=1.0000:gamma_b=1.0000,format=yuv420p"},
      {"esporte_vivo", 0.5f, SharpnessMode::kStrong, true, true, FpsPlan{60, true},
       "setpts=2.0*PTS,fps=60,scale=w='if(gte(iw,ih),-2,min(1080,iw))':h='if(gte(iw,ih),min(1080,"
       "ih),-2)':flags=bicubic,setsar=1,setparams=color_primaries=bt2020:colorspace=bt2020nc,"
       "zscale=t=linear:npl=100,format=gbrpf32le,tonemap=tonemap="
       "hable:desat=0,zscale=p=bt709:t=bt709:m=bt709:r=tv,format=yuv420p,eq=brightness=0.0075:"
       "contrast=1.0650:gamma=1.0200:saturation=1.0800:gamma_r=1.0000:gamma_b=1.0000,vibrance="
       "intensity=0.1100,colorbalance=rs=0.0037:gs=0.0000:bs=0.0012:rm=0.0052:bm=-0.0052:rh=0."
       "0145:gh=0.0050:bh=-0.0095,unsharp=5:5:1.250:3:3:0.0,format=yuv420p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.look);
    EXPECT_EQ(build_ffmpeg_vf(blended(c.look, c.intensity, c.mode), c.hdr, c.downscale, c.plan),
              c.expected);
  }
}

// Intensity 0 yields the neutral defaults, so with sharpening off only the three always-present
// elements remain.
TEST(FilterChain, EveryLookAtIntensityZeroWithoutSharpeningIsNeutral) {
  for (const FilterPreset& look : catalog()) {
    SCOPED_TRACE(look.id);
    EXPECT_EQ(chain_of(blend_params(look.params, 0.0f, SharpnessMode::kOff)),
              "fps=30,setsar=1,format=yuv420p");
  }
}

// A lone 0.01 shadow red switches to the colour-balance element, which then writes all nine
// values; bm reads -0.0000, so the expected text keeps the sign of a negated zero.
TEST(FilterChain, SingleShadowTintSwitchesColourBalanceAndKeepsNegativeZero) {
  FilterParams p;
  p.shadow_rgb[0] = 0.01f;
  EXPECT_EQ(chain_of(p),
            "fps=30,setsar=1,colorbalance=rs=0.0100:gs=0.0000:bs=0.0000:rm=0.0000:bm=-0.0000:"
            "rh=0.0000:gh=0.0000:bh=0.0000,format=yuv420p");
}

TEST(FilterChain, WithoutTintsVibranceAndTemperatureFoldIntoEq) {
  FilterParams p;
  p.saturation = 1.08f;
  p.vibrance = 0.14f;
  p.temperature = 0.05f;
  p.sharpness = 0.45f;
  // With no tints, vibrance folds into eq saturation and temperature 0.05 moves the red and blue
  // gammas to 1 ± 0.0275.
  EXPECT_EQ(chain_of(p),
            "fps=30,setsar=1,eq=brightness=0.0000:contrast=1.0000:gamma=1.0000:saturation=1.1430:"
            "gamma_r=1.0275:gamma_b=0.9725,unsharp=5:5:0.450:3:3:0.0,format=yuv420p");

  FilterParams warm;
  warm.temperature = 0.6f;  // m = 0.33: 1 - m = 0.67 clamps to 0.75
  EXPECT_EQ(chain_of(warm),
            "fps=30,setsar=1,eq=brightness=0.0000:contrast=1.0000:gamma=1.0000:saturation=1.0000:"
            "gamma_r=1.3300:gamma_b=0.7500,format=yuv420p");
}

// At saturation 0.05 vibrance, tints and temperature all leave no trace, and eq keeps neutral red
// and blue gammas.
TEST(FilterChain, BlackAndWhiteDropsVibranceColourBalanceAndTemperature) {
  FilterParams p;
  p.saturation = 0.05f;
  p.vibrance = 0.5f;
  p.temperature = 0.5f;
  p.highlight_rgb = {0.1f, 0.1f, 0.1f};
  EXPECT_EQ(chain_of(p),
            "fps=30,setsar=1,eq=brightness=0.0000:contrast=1.0000:gamma=1.0000:saturation=0.0500:"
            "gamma_r=1.0000:gamma_b=1.0000,format=yuv420p");
  p.highlight_rgb = {};  // the same without tints: temperature still changes nothing
  EXPECT_EQ(chain_of(p),
            "fps=30,setsar=1,eq=brightness=0.0000:contrast=1.0000:gamma=1.0000:saturation=0.0500:"
            "gamma_r=1.0000:gamma_b=1.0000,format=yuv420p");
}

// One changed member at a time, and the fragment the chain must then hold.
TEST(FilterChain, ClampsWhatItWrites) {
  struct Case {
    const char* what;
    FilterParams params;
    const char* fragment;
  };
  // Starts from the defaults and applies one change, so each case differs from neutral in a single
  // member.
  auto with = [](auto change) {
    FilterParams p;
    change(p);
    return p;
  };
  // The fragments give the bounds: saturation at most 2.5, brightness within ±0.5, contrast at
  // least 0.5, gamma at most 2.0, unsharp amount at most 1.5, vibrance at most 1.0, a tint at most
  // 0.5; at temperature −2 gamma_r stops at 0.75 and gamma_b at 1.35.
  const Case cases[] = {
      {"saturation 3", with([](FilterParams& p) { p.saturation = 3; }), "saturation=2.5000"},
      {"brightness 0.8", with([](FilterParams& p) { p.brightness = 0.8f; }), "brightness=0.5000"},
      {"brightness -0.9", with([](FilterParams& p) { p.brightness = -0.9f; }),
       "brightness=-0.5000"},
      {"contrast 0.3", with([](FilterParams& p) { p.contrast = 0.3f; }), "contrast=0.5000"},
      {"gamma 2.4", with([](FilterParams& p) { p.gamma = 2.4f; }), "gamma=2.0000"},
      {"sharpness 2", with([](FilterParams& p) { p.sharpness = 2; }), "unsharp=5:5:1.500:3:3:0.0"},
      {"vibrance 1.4 in colour-balance mode", with([](FilterParams& p) {
         // Vibrance is a separate element only when a tint is present, so a small blue shadow tint
         // makes the clamped value visible.
         p.vibrance = 1.4f;
         p.shadow_rgb[2] = 0.01f;
       }),
       "vibrance=intensity=1.0000"},
      {"tint 0.9", with([](FilterParams& p) { p.highlight_rgb[1] = 0.9f; }), ":gh=0.5000"},
      {"temperature -2 without tints", with([](FilterParams& p) { p.temperature = -2; }),
       "gamma_r=0.7500:gamma_b=1.3500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(chain_of(c.params).find(c.fragment), std::string::npos) << chain_of(c.params);
  }
}

// An element appears only when its value is strictly beyond its threshold: sharpness 0.05, a tint
// of 0.002 and an eq deviation of 0.001 all leave the chain bare.
TEST(FilterChain, ThresholdsAreExclusive) {
  FilterParams p;
  p.sharpness = 0.05f;
  EXPECT_EQ(chain_of(p), "fps=30,setsar=1,format=yuv420p");
  p = {};
  p.shadow_rgb[0] = 0.002f;
  EXPECT_EQ(chain_of(p), "fps=30,setsar=1,format=yuv420p");
  p = {};
  p.brightness = 0.001f;
  EXPECT_EQ(chain_of(p), "fps=30,setsar=1,format=yuv420p");
  // Just above each threshold the element appears.
  p = {};
  p.sharpness = 0.0501f;
  EXPECT_EQ(chain_of(p), "fps=30,setsar=1,unsharp=5:5:0.050:3:3:0.0,format=yuv420p");
  p = {};
  // Magnitude counts, not sign: −0.0021 is past the tint threshold.
  p.highlight_rgb[2] = -0.0021f;
  EXPECT_NE(chain_of(p).find("colorbalance="), std::string::npos);
  p = {};
  p.contrast = 1.0011f;
  EXPECT_NE(chain_of(p).find("eq=brightness=0.0000:contrast=1.0011"), std::string::npos);
}

TEST(FilterChain, RoundsFromTheFloatsExactValue) {
  // 0.00375f is a little below 0.00375.
  FilterParams p;
  p.shadow_rgb[0] = 0.00375f;
  // Four-decimal rounding of that float gives 0.0037, not 0.0038, matching rs=0.0037 in the
  // half-intensity worked chain.
  EXPECT_NE(chain_of(p).find("rs=0.0037:"), std::string::npos);
}

TEST(FilterChain, EvenCropComesBeforeTheScale) {
  // The fifth argument asks for the even crop, which trims from the top-left to even sizes before
  // the scale sees the frame.
  EXPECT_EQ(build_ffmpeg_vf(FilterParams{}, false, true, kPlain, true),
            "fps=30,crop=w=trunc(iw/2)*2:h=trunc(ih/2)*2:x=0:y=0,scale=w='if(gte(iw,ih),-2,min("
            "1080,iw))':h='if(gte(iw,ih),min(1080,ih),-2)':flags=bicubic,setsar=1,format=yuv420p");
}

TEST(FilterChain, ScaleAndCropNeedsOfAClip) {
  struct Case {
    std::uint32_t width, height, out_width, out_height;
    bool downscale, crop;
  };
  // In these cases every clip whose output size differs from its input needs the downscale, and an
  // odd side needs the crop only when the short side is at most 1080: 640x361 is cropped to
  // 640x360, while 1920x1081 is scaled to 1080 tall without a crop.
  const Case cases[] = {
      {1920, 1080, 1920, 1080, false, false}, {3840, 2160, 1920, 1080, true, false},
      {640, 361, 640, 360, true, true},       {361, 640, 360, 640, true, true},
      {853, 480, 852, 480, true, true},       {1920, 1081, 1918, 1080, true, false},
      {1081, 1921, 1080, 1918, true, false},  {1919, 1079, 1918, 1078, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    VideoItem item;
    item.width = c.width;
    item.height = c.height;
    item.out_width = c.out_width;
    item.out_height = c.out_height;
    EXPECT_EQ(needs_downscale(item), c.downscale);
    EXPECT_EQ(needs_even_crop(item), c.crop);
    EXPECT_EQ(build_clip_vf(FilterParams{}, item, kPlain).find("crop=") != std::string::npos,
              c.crop);
    EXPECT_EQ(build_clip_vf(FilterParams{}, item, kPlain).find("scale=") != std::string::npos,
              c.downscale);
  }
}

TEST(FpsPlanTest, SlowMotionDecision) {
  struct Case {
    double fps;
    bool already_slow;
    bool slow_all;
    FpsPlan expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The cases bracket the boundaries: 58.95 fps still slows to 30 but 58.9 does not; below 99.5
  // the plan is 30 fps, from 99.5 it is 60. Clips already slow, slow_all off, infinity and NaN all
  // keep plain 30 fps.
  const Case cases[] = {
      {60, false, true, {30, true}},
      {59.94, false, true, {30, true}},
      {58.95, false, true, {30, true}},
      {58.9, false, true, {30, false}},
      {99.4, false, true, {30, true}},
      {99.5, false, true, {60, true}},
      {119.88, false, true, {60, true}},
      {120, true, true, {30, false}},
      {120, false, false, {30, false}},
      {inf, false, true, {30, false}},
      {std::nan(""), false, true, {30, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    VideoItem item;
    item.fps = c.fps;
    item.already_slow = c.already_slow;
    EXPECT_EQ(plan_fps(item, c.slow_all), c.expected);
  }
}

}  // namespace
}  // namespace zarvel
