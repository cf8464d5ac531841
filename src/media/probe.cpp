/*
 * Turns one video file into a VideoItem by running ffprobe with JSON output on it and reading
 * facts from the parsed document. probe_video finds the tool and calls probe_video_with. That
 * function stats the file, runs the tool and parses its output leniently, then passes the document
 * to item_from_probe, which calls read_probe_facts, export_size and detect_slow_motion in that
 * order. Each helper in the anonymous namespace reads one member and falls back to a default when
 * the member is missing or has the wrong type, so a malformed document gives defaults rather than
 * an error. Calls share no state.
 */
#include "media/probe.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/path_name.h"
#include "common/process.h"
#include "common/text.h"
#include "media/tools.h"
#include "slow/slow_motion.h"

namespace zarvel {
namespace {

// Returns a pointer into `object`, valid only while the document lives; null when `object` is not
// an object (such as the null document from a failed parse) or lacks the name.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// True only for a string member equal to `text`; a missing or non-string member gives false.
bool has_text(const Json& object, std::string_view name, std::string_view text) {
  const Json* value = member(object, name);
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A non-negative JSON integer, or the default.
std::uint32_t dimension(const Json& stream, std::string_view name, std::uint32_t fallback) {
  const Json* value = member(stream, name);
  if (!value) return fallback;
  if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  // A negative width or height falls back to the default instead of being cast.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(value->get<std::int64_t>());
  }
  return fallback;
}

// For example, "30000/1001" gives about 29.97. A zero, negative or non-finite result gives
// nothing, so the caller can try the next field.
std::optional<double> usable_rate(const Json& stream, std::string_view name) {
  const Json* value = member(stream, name);
  if (!value || !value->is_string()) return std::nullopt;
  auto rate = parse_fraction(value->get_ref<const std::string&>());
  if (!rate || !std::isfinite(*rate) || *rate <= 0) return std::nullopt;
  return rate;
}

// A decimal integer with an optional sign that fits in 64 bits; else 0.
std::int64_t rotate_tag_value(std::string_view text) {
  // from_chars accepts only '-', so a leading '+' is dropped first; "+-90" would then parse as
  // -90, so it is refused. "90" gives 90, and "90deg" fails the end check and gives 0.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Each entry with an integer "rotation" overwrites the one before, so the last such entry wins. An
// unsigned value above the int64 maximum is skipped rather than wrapped. There is no value when no
// entry qualifies.
std::optional<std::int64_t> side_data_rotation(const Json& stream) {
  const Json* list = member(stream, "side_data_list");
  if (!list || !list->is_array()) return std::nullopt;
  std::optional<std::int64_t> rotation;
  for (const Json& entry : *list) {
    const Json* value = member(entry, "rotation");
    if (value && value->is_number_integer() &&
        (!value->is_number_unsigned() ||
         value->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())) {
      rotation = value->get<std::int64_t>();
    }
  }
  return rotation;
}

// Rounds half away from zero into 32 bits, saturating.
std::uint32_t round_to_u32(double value) {
  // For example, 1919.5 rounds to 1920. The test is written negated so that NaN, zero and
  // negatives all give 0.
  double rounded = std::round(value);
  if (!(rounded > 0)) return 0;
  if (rounded >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

// Rounds down to even: 1081 gives 1080, and 0 or 1 give 2.
std::uint32_t even_at_least_two(std::uint32_t value) {
  if (value < 2) return 2;
  return value - value % 2;
}

// A last component that is not valid UTF-8 also falls back, so the page always receives valid
// text.
std::string display_file_name(const std::filesystem::path& path) {
  auto tail = split_last_component(path);
  if (!tail || !is_valid_utf8(tail->name)) return "video.mp4";
  return tail->name;
}

}  // namespace

// "60" is parsed whole, and "30000/1001" is split at the first slash. "1/0" and "1/-2" are
// rejected, and the negated test also rejects a NaN denominator.
std::optional<double> parse_fraction(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return parse_decimal(text);
  auto numerator = parse_decimal(text.substr(0, slash));
  auto denominator = parse_decimal(text.substr(slash + 1));
  if (!numerator || !denominator || !(*denominator > 0)) return std::nullopt;
  return *numerator / *denominator;
}

// Trace: 3840x2160 keeps height min(2160,1080)=1080 and width 3840*(1080/2160)=1920. 640x360 is
// left at 640x360. 1441x1080 gives 1441, which is evened to 1440.
FrameSize export_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {1920, 1080};
  FrameSize out;
  // The short side is capped: width below height means portrait. A square takes the else branch.
  if (width < height) {
    out.width = std::min<std::uint32_t>(width, 1080);
    out.height = round_to_u32(height * (static_cast<double>(out.width) / width));
  } else {
    out.height = std::min<std::uint32_t>(height, 1080);
    out.width = round_to_u32(width * (static_cast<double>(out.height) / height));
  }
  return {even_at_least_two(out.width), even_at_least_two(out.height)};
}

// Audio streams only set has_audio. is_hdr stays true once any video stream has a PQ (smpte2084)
// or HLG (arib-std-b67) transfer. The size swap for rotation happens once, after every stream is
// read.
ProbeFacts read_probe_facts(const Json& document) {
  ProbeFacts facts;
  std::int64_t rotation = 0;
  const Json* streams = member(document, "streams");
  if (streams && streams->is_array()) {
    for (const Json& stream : *streams) {
      if (has_text(stream, "codec_type", "audio")) {
        facts.has_audio = true;
        continue;
      }
      if (!has_text(stream, "codec_type", "video")) continue;
      // The last video stream decides the size and the rate, defaults included.
      facts.width = dimension(stream, "width", 1920);
      facts.height = dimension(stream, "height", 1080);
      auto rate = usable_rate(stream, "avg_frame_rate");
      // r_frame_rate is used only when avg_frame_rate is missing, zero or not finite; when both
      // fail the rate is 30.
      if (!rate) rate = usable_rate(stream, "r_frame_rate");
      facts.fps = rate.value_or(30);
      if (has_text(stream, "color_transfer", "smpte2084") ||
          has_text(stream, "color_transfer", "arib-std-b67")) {
        facts.is_hdr = true;
      }
      // The rotation carries over from earlier streams unless this one says.
      if (const Json* tags = member(stream, "tags")) {
        const Json* rotate = member(*tags, "rotate");
        if (rotate && rotate->is_string()) {
          // A tag that is not a plain integer gives 0, which lets the side data decide.
          rotation = rotate_tag_value(rotate->get_ref<const std::string&>());
        }
      }
      // Side data is read only while the rotation is still 0, so a nonzero tag outranks side data
      // in the same stream.
      if (rotation == 0) rotation = side_data_rotation(stream).value_or(0);
    }
  }
  // Only quarter turns swap. For example, 1920x1080 tagged "90" becomes 1080x1920. A value of 180
  // keeps the size, and values such as 450 are not normalised.
  if (rotation == 90 || rotation == -90 || rotation == 270 || rotation == -270) {
    std::swap(facts.width, facts.height);
  }
  if (const Json* format = member(document, "format")) {
    const Json* duration = member(*format, "duration");
    if (duration && duration->is_string()) {
      // "12.345" gives 12.345 seconds. A missing or non-string duration leaves 0.
      auto seconds = parse_decimal(duration->get_ref<const std::string&>());
      // An infinite or NaN duration would be written as JSON null, which the
      // page could not send back: treat it as not given.
      if (seconds && std::isfinite(*seconds)) facts.duration_sec = *seconds;
    }
  }
  return facts;
}

VideoItem item_from_probe(const Json& document, const std::filesystem::path& path,
                          std::uint64_t size_bytes, std::string id, std::string stream_url) {
  const ProbeFacts facts = read_probe_facts(document);
  // The export size comes from the rotated display size, so a portrait clip exports as portrait.
  const FrameSize out = export_size(facts.width, facts.height);
  SlowDetection slow = detect_slow_motion(document, path, facts.fps);

  VideoItem item;
  item.id = std::move(id);
  // The stored path is text; source_path later maps it back to the real file through the id
  // registered for it.
  item.path = path_text(path);
  item.file_name = display_file_name(path);
  item.size_bytes = size_bytes;
  item.width = facts.width;
  item.height = facts.height;
  item.out_width = out.width;
  item.out_height = out.height;
  item.duration_sec = facts.duration_sec;
  item.fps = facts.fps;
  item.has_audio = facts.has_audio;
  item.is_hdr = facts.is_hdr;
  item.stream_url = std::move(stream_url);
  item.already_slow = slow.already_slow;
  item.slow_note = std::move(slow.note);
  item.slow_source = std::move(slow.source);
  item.slow_status = slow.status;
  item.slow_out_fps = slow.out_fps;
  return item;
}

// "-v quiet" keeps log lines out of the output, so stdout holds only the JSON. The file goes last
// through tool_file_argument.
std::vector<std::string> ffprobe_arguments(const std::filesystem::path& path) {
  return {"-v",           "quiet",         "-print_format",         "json",
          "-show_format", "-show_streams", tool_file_argument(path)};
}

Result<VideoItem> probe_video_with(const std::string& ffprobe, const std::filesystem::path& path,
                                   std::string id, std::string stream_url) {
  // stat follows links, so st_size is the size of the target. A failure here is the only file
  // error this function reports.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return fail("Erro ao ler arquivo: " + system_error_text(errno));
  }
  auto run = run_collect(ffprobe, ffprobe_arguments(path));
  if (!run) return fail("Falha ao executar ffprobe: " + run.error());
  // Exit status and error output say nothing we use: whatever is not one
  // JSON document leaves every value at its default.
  Json document = Json::parse(run->out, nullptr, false);
  // A discarded value becomes null so member() sees a non-object and every fact keeps its default.
  if (document.is_discarded()) document = nullptr;
  return item_from_probe(document, path, static_cast<std::uint64_t>(info.st_size), std::move(id),
                         std::move(stream_url));
}

Result<VideoItem> probe_video(const std::filesystem::path& path, std::string id,
                              std::string stream_url) {
  // The tool is searched for again on every call.
  return probe_video_with(find_binary("ffprobe"), path, std::move(id), std::move(stream_url));
}

}  // namespace zarvel
