/*
 * Decides the slow-motion members of a clip from its probe document and the camera file beside it.
 * An export mark in the container tags or in a video stream's tags takes precedence, and the
 * camera file is read only when no mark is found. A note from either source makes the clip already
 * slow; without a note, the frame rate chooses between eligible and low fps.
 */
#include "slow/slow_motion.h"

#include <cmath>
#include <vector>

#include "common/text.h"
#include "slow/camera_meta.h"

namespace zarvel {
namespace {

// The tags that may hold the export mark: the container's and those of the
// video streams. Audio streams are not ours to judge.
std::vector<const Json*> mark_carriers(const Json& probe) {
  // The pointers point into `probe`, which must outlive the vector.
  std::vector<const Json*> carriers;
  if (!probe.is_object()) return carriers;
  if (auto format = probe.find("format"); format != probe.end() && format->is_object()) {
    if (auto tags = format->find("tags"); tags != format->end()) carriers.push_back(&*tags);
  }
  if (auto streams = probe.find("streams"); streams != probe.end() && streams->is_array()) {
    for (const Json& stream : *streams) {
      if (!stream.is_object()) continue;
      auto type = stream.find("codec_type");
      if (type == stream.end() || *type != "video") continue;
      if (auto tags = stream.find("tags"); tags != stream.end()) carriers.push_back(&*tags);
    }
  }
  return carriers;
}

bool carries_export_mark(const Json& probe) {
  const std::string mark = ascii_lower(kExportMark);
  for (const Json* tags : mark_carriers(probe)) {
    if (!tags->is_object()) continue;
    for (const auto& [name, value] : tags->items()) {
      // The mark is matched case-insensitively as a substring of any string tag value; tag values
      // that are not strings are skipped.
      if (value.is_string() &&
          ascii_lower(value.get_ref<const std::string&>()).find(mark) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

SlowDetection detect_slow_motion(const Json& probe, const std::filesystem::path& clip, double fps) {
  SlowDetection result;
  if (carries_export_mark(probe)) {
    result.note = "já exportado com slow pelo Zarvel";
    result.source = "zarvel";
  } else if (auto text = read_camera_file(clip)) {
    if (auto note = camera_slow_note(*text, fps)) {
      result.note = std::move(*note);
      result.source = "camera";
    }
  }
  if (!result.note.empty()) {
    result.status = SlowStatus::kAlreadySlow;
  } else if (fast_enough_to_slow(fps)) {
    result.status = SlowStatus::kEligible;
  } else {
    result.status = SlowStatus::kLowFps;
  }
  result.already_slow = result.status == SlowStatus::kAlreadySlow;
  // The output rate is set whatever the status, so an already slow clip still carries one.
  result.out_fps = slowed_output_fps(fps);
  return result;
}

std::string fmt_num(double x) {
  std::string text = format_fixed(x, 2);
  while (!text.empty() && text.back() == '0') text.pop_back();
  while (!text.empty() && text.back() == '.') text.pop_back();
  for (char& c : text) {
    if (c == '.') c = ',';
  }
  return text;
}

}  // namespace zarvel
