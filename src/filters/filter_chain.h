// build_ffmpeg_vf: the ffmpeg video-filter chain of one exported clip
// (timing, size, HDR tone mapping, colour, sharpening, 8-bit 4:2:0 output).
// Pure functions of their arguments; any thread may call them.
#pragma once

#include <string>

#include "filters/fps_plan.h"
#include "model/filter_params.h"
#include "model/video_item.h"

namespace zarvel {

// The text passed after "-vf". `params` is the clip's blended grade, `hdr`
// adds the tone mapping to BT.709, `downscale` the scale to the export size
// (short side at most 1080, never enlarged). `even_crop` trims an odd side
// of the source to even before scaling: the H.264 encoder takes only even
// 4:2:0 sizes, and the scale keeps a short side of 1080 or less unchanged.
std::string build_ffmpeg_vf(const FilterParams& params, bool hdr, bool downscale, FpsPlan plan,
                            bool even_crop = false);

// The clip's export size differs from its display size.
bool needs_downscale(const VideoItem& item);

// The clip's display size has an odd side while its short side is at most
// 1080, so the scale alone would hand the encoder an odd size.
bool needs_even_crop(const VideoItem& item);

// The chain of one clip from its item: hdr, downscale and even_crop taken
// from it.
std::string build_clip_vf(const FilterParams& params, const VideoItem& item, FpsPlan plan);

}  // namespace zarvel
