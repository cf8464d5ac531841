/*
 * Reads an export request from the page's JSON through the shared field readers. Each reader fills
 * a local value and moves it into out only after everything succeeded, so out is left unchanged on
 * any error.
 */
#include "export/export_request.h"

#include <array>
#include <string_view>

namespace zarvel {
namespace {

// Both tables follow the enum's order (kLight, kMedium, kHigh): the chosen index becomes the enum
// value, and the enum value indexes the words.
constexpr std::array<std::string_view, 3> kSizeModeNames = {"light", "medium", "high"};
constexpr std::array<const char*, 3> kSizeModeWords = {"Leve", "Médio", "Alto"};

ReadError read_videos(const Json& value, std::vector<VideoItem>& out) {
  if (!value.is_array()) {
    return "invalid type: " + describe_unexpected(value) + ", expected a sequence";
  }
  // Built apart from out; the first element that fails to read ends the call with its error.
  std::vector<VideoItem> videos;
  videos.reserve(value.size());
  for (const Json& element : value) {
    VideoItem item;
    if (auto error = read_video_item(element, item)) return error;
    videos.push_back(std::move(item));
  }
  out = std::move(videos);
  return std::nullopt;
}

}  // namespace

ReadError read_file_size_mode(const Json& value, FileSizeMode& out) {
  size_t index = 0;
  if (auto error = read_choice(value, "FileSizeMode", kSizeModeNames, index)) return error;
  out = static_cast<FileSizeMode>(index);
  return std::nullopt;
}

const char* file_size_word(FileSizeMode mode) {
  return kSizeModeWords[static_cast<size_t>(mode)];
}

ReadError read_export_request(const Json& value, ExportRequest& out) {
  ExportRequest request;
  // The trailing true marks sizeMode and slowAll as optional; when left out, they keep the
  // struct's defaults.
  const FieldReader fields[] = {
      {"destDir", [&](const Json& v) { return read_string(v, request.dest_dir); }},
      {"presetId", [&](const Json& v) { return read_string(v, request.preset_id); }},
      {"intensity", [&](const Json& v) { return read_f32(v, request.intensity); }},
      {"sharpness", [&](const Json& v) { return read_sharpness_mode(v, request.sharpness); }},
      {"sizeMode", [&](const Json& v) { return read_file_size_mode(v, request.size_mode); }, true},
      {"slowAll", [&](const Json& v) { return read_bool(v, request.slow_all); }, true},
      {"videos", [&](const Json& v) { return read_videos(v, request.videos); }},
  };
  if (auto error = read_struct(value, "struct ExportRequest", fields)) return error;
  out = std::move(request);
  return std::nullopt;
}

}  // namespace zarvel
