/*
 * Runs ffmpeg's signalstats on three downscaled frames and parses the printed metadata into four
 * means. Those means are then turned into an AutoAnalysis with a grade and a summary.
 * analyze_video_auto drives the sequence: seek time, argument list, run_collect, read_signalstats,
 * an optional retry from the start, then analysis_from_means. Missing or unreadable values keep
 * the SignalStatsMeans defaults, so even a failed run yields an analysis.
 */
#include "media/analysis.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "common/process.h"
#include "common/text.h"
#include "media/tools.h"

namespace zarvel {

namespace {

// The sum in order, then one division, all in 32-bit arithmetic.
float mean_or(const std::vector<float>& values, float fallback) {
  // An empty series returns the fallback, which avoids a division by zero.
  if (values.empty()) return fallback;
  float sum = 0.0f;
  for (float v : values) sum += v;
  return sum / static_cast<float>(values.size());
}

// A decimal number with an optional sign and exponent. Values that are not
// finite are refused: one stray "nan" would otherwise poison the grade.
std::optional<float> parse_f32(std::string_view text) {
  // One sign at most: the reader below takes a "-" but not a "+".
  if (!text.empty() && text.front() == '+') {
    // After one "+" is dropped, a following "-" ("+-5") is refused.
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  // A second "+" ("++5") and any "(" are refused before from_chars sees the text.
  if (text.empty() || text.front() == '+' || text.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters such as "12.5x" make the whole value unreadable.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small for a float reads as a zero; too large stays refused.
    auto wide = parse_decimal(text);
    // For example, "1e-50" becomes a zero with the sign of the text, while "1e50" is refused.
    if (!wide || !(std::fabs(*wide) < 1)) return std::nullopt;
    value = std::signbit(*wide) ? -0.0f : 0.0f;
  } else if (ec != std::errc() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

float clamp_to(float value, float lo, float hi) {
  if (value < lo) return lo;
  if (value > hi) return hi;
  return value;
}

}  // namespace

Json to_json(const AutoAnalysis& analysis) {
  Json out = Json::object();
  out["videoId"] = analysis.video_id;
  out["avgLuma"] = json_f32(analysis.avg_luma);
  out["contrastSpread"] = json_f32(analysis.contrast_spread);
  out["avgSat"] = json_f32(analysis.avg_sat);
  out["isHdr"] = analysis.is_hdr;
  out["summary"] = analysis.summary;
  out["params"] = to_json(analysis.params);
  return out;
}

// A duration of 10 s seeks to min(9.5, 2.5) = 2.5. A duration of 0.4 s seeks to min(0, 0.1) = 0.
double analysis_seek_time(double duration_sec) {
  // fmax/fmin drop a NaN operand, so a NaN duration seeks to 0.
  return std::fmin(std::fmax(duration_sec - 0.5, 0.0), std::fmax(0.25 * duration_sec, 0.0));
}

std::vector<std::string> analysis_args(const std::filesystem::path& source,
                                       std::optional<double> seek_sec) {
  std::vector<std::string> args = {"-hide_banner", "-nostats"};
  // "-ss" placed before "-i" seeks in the input rather than decoding up to the seek point.
  if (seek_sec) args.insert(args.end(), {"-ss", format_fixed(*seek_sec, 2)});
  // The frames are scaled to a width of 320 with an even height, which keeps the measurement
  // cheap. The stats are printed to standard output and the frames are discarded by the null
  // muxer.
  args.insert(args.end(),
              {"-i", source.native(), "-frames:v", "3", "-vf",
               "scale=320:-2:flags=fast_bilinear,format=yuv420p,signalstats,metadata=mode=print:"
               "file=-",
               "-f", "null", "-"});
  return args;
}

std::vector<std::string> analysis_args(const VideoItem& item) {
  return analysis_args(item.path, analysis_seek_time(item.duration_sec));
}

SignalStatsMeans read_signalstats(std::string_view output) {
  static constexpr std::string_view kPrefixes[] = {
      "lavfi.signalstats.YAVG=", "lavfi.signalstats.YLOW=", "lavfi.signalstats.YHIGH=",
      "lavfi.signalstats.SATAVG="};
  std::vector<float> series[4];

  const std::string text = utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a trailing newline is still read.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (size_t i = 0; i < std::size(kPrefixes); ++i) {
      if (!line.starts_with(kPrefixes[i])) continue;
      if (auto value = parse_f32(trim_space(line.substr(kPrefixes[i].size())))) {
        series[i].push_back(*value);
      }
      // Only the first matching prefix is tried, and an unreadable value is skipped without being
      // counted.
      break;
    }
  }

  SignalStatsMeans means;
  // measured is true when any one of the four series got a value.
  means.measured = std::any_of(std::begin(series), std::end(series),
                               [](const std::vector<float>& s) { return !s.empty(); });
  means.avg_luma = mean_or(series[0], means.avg_luma);
  means.low_luma = mean_or(series[1], means.low_luma);
  means.high_luma = mean_or(series[2], means.high_luma);
  means.avg_sat = mean_or(series[3], means.avg_sat);
  return means;
}

FilterParams auto_params(float avg_luma, float contrast_spread, float avg_sat) {
  // d is positive for frames darker than 124. At an average luma of 80, d ≈ 0.1725, which gives
  // brightness 0.0656 and gamma 1.112.
  const float d = (124.0f - avg_luma) / 255.0f;
  FilterParams p;
  p.brightness = clamp_to(0.38f * d, -0.06f, 0.08f);
  if (contrast_spread < 135.0f) {
    // A narrow spread raises contrast; for example, a spread of 100 gives 1 + 35/420 ≈ 1.083.
    p.contrast = clamp_to(1.0f + (135.0f - contrast_spread) / 420.0f, 1.04f, 1.16f);
  } else {
    p.contrast = contrast_spread > 205.0f ? 1.03f : 1.07f;
  }
  p.gamma = clamp_to(1.0f + 0.65f * d, 0.92f, 1.18f);
  if (avg_sat < 22.0f) {
    p.saturation = 1.14f;
  } else {
    p.saturation = avg_sat > 55.0f ? 1.02f : 1.08f;
  }
  p.vibrance = avg_sat < 26.0f ? 0.18f : 0.11f;
  p.sharpness = 0.8f;
  return p;
}

std::string auto_summary(bool is_hdr, float avg_luma, float contrast_spread) {
  std::vector<std::string_view> phrases;
  if (is_hdr) phrases.push_back("HDR → SDR BT.709");
  if (avg_luma < 95.0f) {
    phrases.push_back("luz levantada");
  } else if (avg_luma > 160.0f) {
    phrases.push_back("exposição equilibrada");
  } else {
    phrases.push_back("exposição ajustada");
  }
  // The summary uses a threshold of 140, while auto_params raises contrast only below 135, so a
  // spread between 135 and 140 is reported as recovered without that boost.
  if (contrast_spread < 140.0f) phrases.push_back("contraste recuperado");
  phrases.push_back("nitidez precisa");

  std::string out;
  for (std::string_view phrase : phrases) {
    if (!out.empty()) out += " · ";
    out += phrase;
  }
  return out;
}

AutoAnalysis analysis_from_means(const VideoItem& item, const SignalStatsMeans& means) {
  AutoAnalysis out;
  out.video_id = item.id;
  out.avg_luma = means.avg_luma;
  out.contrast_spread = means.high_luma - means.low_luma;
  // The spread is floored at 20, which also covers a high mean below the low mean.
  if (out.contrast_spread < 20.0f) out.contrast_spread = 20.0f;
  out.avg_sat = means.avg_sat;
  out.is_hdr = item.is_hdr;
  out.summary = auto_summary(item.is_hdr, out.avg_luma, out.contrast_spread);
  out.params = auto_params(out.avg_luma, out.contrast_spread, out.avg_sat);
  return out;
}

AutoAnalysis analyze_video_auto(const VideoItem& item, const std::filesystem::path& source,
                                const std::string& ffmpeg) {
  // The exit status is not looked at: whatever reached standard output counts.
  const double seek = analysis_seek_time(item.duration_sec);
  // A run that fails to start leaves empty output, so the means keep their defaults.
  auto run = run_collect(ffmpeg, analysis_args(source, seek));
  SignalStatsMeans means = read_signalstats(run ? std::string_view(run->out) : "");
  // A seek before the input lands on the keyframe before it; in a short clip
  // with a single keyframe (a camera's MPEG-TS) it can decode no frame at
  // all, and grading from the defaults would call any clip average.
  if (run && !means.measured && seek > 0) {
    auto from_start = run_collect(ffmpeg, analysis_args(source, std::nullopt));
    // A failed retry keeps the unmeasured defaults from the first run.
    if (from_start) means = read_signalstats(from_start->out);
  }
  return analysis_from_means(item, means);
}

AutoAnalysis analyze_video_auto(const VideoItem& item, const std::string& ffmpeg) {
  return analyze_video_auto(item, std::filesystem::path(item.path), ffmpeg);
}

AutoAnalysis analyze_video_auto(const VideoItem& item) {
  return analyze_video_auto(item, find_binary("ffmpeg"));
}

}  // namespace zarvel
