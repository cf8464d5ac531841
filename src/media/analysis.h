// The automatic look: measures one clip with a short ffmpeg run (luma level,
// luma spread and saturation of three frames a quarter into the clip, or from
// its start when the seek decodes nothing) and turns the measurements into a
// grade and a short Portuguese summary.
// Never fails: whatever goes wrong, it answers from default measurements.
// Keeps no state; several threads may analyse different clips at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "model/filter_params.h"
#include "model/video_item.h"

namespace zarvel {

struct AutoAnalysis {
  std::string video_id;
  float avg_luma = 118;         // 0..255
  float contrast_spread = 187;  // mean high luma minus mean low luma, at least 20
  float avg_sat = 32;
  bool is_hdr = false;
  std::string summary;
  FilterParams params;
};

// The seven members videoId, avgLuma, contrastSpread, avgSat, isHdr,
// summary, params, in that order. Only ever written.
Json to_json(const AutoAnalysis& analysis);

// Runs ffmpeg (found by find_binary) on the item's path and waits for it, with
// no time limit. Reads only the item's id, path, durationSec and isHdr. When
// the run a quarter in measures nothing (a seek into a short clip with one
// keyframe decodes no frame), a second run measures from the start.
AutoAnalysis analyze_video_auto(const VideoItem& item);
// The same with a given ffmpeg program.
AutoAnalysis analyze_video_auto(const VideoItem& item, const std::string& ffmpeg);
// The same on a given file, for an item whose path text names no file
// (source_path.h); the item's path is not read.
AutoAnalysis analyze_video_auto(const VideoItem& item, const std::filesystem::path& source,
                                const std::string& ffmpeg);

// ---- The steps, for callers and tests --------------------------------------

// A quarter into the clip, never later than half a second before its end,
// never below 0.
double analysis_seek_time(double duration_sec);

// The ffmpeg arguments of the run (seek before the input, three frames scaled
// down, signalstats printed to standard output, null muxer).
std::vector<std::string> analysis_args(const VideoItem& item);
// The same on a given file, with no "-ss" when `seek_sec` is empty.
std::vector<std::string> analysis_args(const std::filesystem::path& source,
                                       std::optional<double> seek_sec);

// The means of the four signalstats series; a series without values keeps
// its default (118, 28, 215, 32).
struct SignalStatsMeans {
  float avg_luma = 118;
  float low_luma = 28;
  float high_luma = 215;
  float avg_sat = 32;
  bool measured = false;  // at least one value was read
};

// Reads ffmpeg's standard output: lines split at "\n" (one "\r" before it
// dropped), values after the YAVG/YLOW/YHIGH/SATAVG prefixes trimmed and read
// as 32-bit floats; every other line is ignored.
SignalStatsMeans read_signalstats(std::string_view output);

// The analysis of an item from its measured means: spread, grade, summary.
AutoAnalysis analysis_from_means(const VideoItem& item, const SignalStatsMeans& means);

// The grade and summary rules on their own.
FilterParams auto_params(float avg_luma, float contrast_spread, float avg_sat);
std::string auto_summary(bool is_hdr, float avg_luma, float contrast_spread);

}  // namespace zarvel
