/*
 * Converts VideoItem and SlowStatus to and from JSON. slow_status_name and read_slow_status share
 * one name table whose order follows the enum, so an index found by read_choice casts straight to
 * a SlowStatus. to_json writes every member under camelCase names. read_video_item reads them back
 * through a table of per-field readers.
 */
#include "model/video_item.h"

#include <array>

namespace zarvel {
namespace {

// The order must match SlowStatus: kEligible is 0, kAlreadySlow is 1 and kLowFps is 2. A new
// status needs its name at the same position.
constexpr std::array<std::string_view, 3> kSlowStatusNames = {"eligible", "alreadySlow", "lowFps"};

}  // namespace

const char* slow_status_name(SlowStatus status) {
  // data() is null-terminated here because every view in the table comes from a string literal.
  return kSlowStatusNames[static_cast<size_t>(status)].data();
}

ReadError read_slow_status(const Json& value, SlowStatus& out) {
  size_t index = 0;
  if (auto error = read_choice(value, "SlowStatus", kSlowStatusNames, index)) return error;
  // With no error, the index lies within the table, so the cast gives a named enumerator.
  out = static_cast<SlowStatus>(index);
  return std::nullopt;
}

Json to_json(const VideoItem& item) {
  Json j = Json::object();
  j["id"] = item.id;
  j["path"] = item.path;
  j["fileName"] = item.file_name;
  j["sizeBytes"] = item.size_bytes;
  j["width"] = item.width;
  j["height"] = item.height;
  j["outWidth"] = item.out_width;
  j["outHeight"] = item.out_height;
  j["durationSec"] = item.duration_sec;
  j["fps"] = item.fps;
  j["hasAudio"] = item.has_audio;
  j["isHdr"] = item.is_hdr;
  j["streamUrl"] = item.stream_url;
  j["alreadySlow"] = item.already_slow;
  j["slowNote"] = item.slow_note;
  j["slowSource"] = item.slow_source;
  // The status is written as its name rather than its number, which is the form read_slow_status
  // accepts.
  j["slowStatus"] = slow_status_name(item.slow_status);
  j["slowOutFps"] = item.slow_out_fps;
  return j;
}

ReadError read_video_item(const Json& value, VideoItem& out) {
  // Fields are read into a local item, and `out` is assigned only after every field succeeds, so
  // on error `out` keeps its earlier value.
  VideoItem item;
  const FieldReader fields[] = {
      {"id", [&](const Json& v) { return read_string(v, item.id); }},
      {"path", [&](const Json& v) { return read_string(v, item.path); }},
      {"fileName", [&](const Json& v) { return read_string(v, item.file_name); }},
      {"sizeBytes", [&](const Json& v) { return read_u64(v, item.size_bytes); }},
      {"width", [&](const Json& v) { return read_u32(v, item.width); }},
      {"height", [&](const Json& v) { return read_u32(v, item.height); }},
      {"outWidth", [&](const Json& v) { return read_u32(v, item.out_width); }},
      {"outHeight", [&](const Json& v) { return read_u32(v, item.out_height); }},
      {"durationSec", [&](const Json& v) { return read_f64(v, item.duration_sec); }},
      {"fps", [&](const Json& v) { return read_f64(v, item.fps); }},
      {"hasAudio", [&](const Json& v) { return read_bool(v, item.has_audio); }},
      {"isHdr", [&](const Json& v) { return read_bool(v, item.is_hdr); }},
      {"streamUrl", [&](const Json& v) { return read_string(v, item.stream_url); }},
      {"alreadySlow", [&](const Json& v) { return read_bool(v, item.already_slow); }},
      {"slowNote", [&](const Json& v) { return read_string(v, item.slow_note); }},
      {"slowSource", [&](const Json& v) { return read_string(v, item.slow_source); }},
      {"slowStatus", [&](const Json& v) { return read_slow_status(v, item.slow_status); }},
      {"slowOutFps", [&](const Json& v) { return read_u32(v, item.slow_out_fps); }},
  };
  // The struct name given here is the one that appears in every error message.
  if (auto error = read_struct(value, "struct VideoItem", fields)) return error;
  out = std::move(item);
  return std::nullopt;
}

}  // namespace zarvel
