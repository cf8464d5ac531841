// ExportRequest: what the page asks a batch to do, read strictly from the
// JSON argument `req` of start_batch_export; FileSizeMode, its size profile.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "filters/sharpness.h"
#include "model/video_item.h"

namespace zarvel {

// The encoder's quality and bit-rate profile. Only ever read from JSON.
enum class FileSizeMode { kLight, kMedium, kHigh };

// "light", "medium", "high", or an object with that one member set to null;
// anything else is refused with an error listing the three texts.
ReadError read_file_size_mode(const Json& value, FileSizeMode& out);

// The word of the batch's stage line: "Leve", "Médio", "Alto".
const char* file_size_word(FileSizeMode mode);

struct ExportRequest {
  std::string dest_dir;
  std::string preset_id;  // a look id; an unknown id selects the first look
  float intensity = 0;    // any JSON number; the blend clamps it to 0..1
  SharpnessMode sharpness = SharpnessMode::kOff;
  FileSizeMode size_mode = FileSizeMode::kMedium;  // default when left out
  bool slow_all = false;                           // default when left out
  std::vector<VideoItem> videos;                   // export order
};

// An object (members in any order, unknown ones skipped, none twice, sizeMode
// and slowAll optional) or an array of exactly the seven values in the order
// destDir, presetId, intensity, sharpness, sizeMode, slowAll, videos. Errors
// are the JSON reader's texts, naming "struct ExportRequest".
ReadError read_export_request(const Json& value, ExportRequest& out);

}  // namespace zarvel
