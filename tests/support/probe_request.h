// The request that the probe programs export: `argv` is DEST_DIR CLIP...;
// every clip is probed as the folder scan would, the look is "esporte_vivo".
#pragma once

#include <optional>
#include <string>

#include "export/export_request.h"
#include "media/probe.h"

namespace zarvel::testing {

inline std::optional<ExportRequest> probe_request(int argc, char** argv) {
  if (argc < 3) return std::nullopt;
  ExportRequest request;
  request.dest_dir = argv[1];
  request.preset_id = "esporte_vivo";
  request.intensity = 0.8f;
  for (int i = 2; i < argc; ++i) {
    auto item = probe_video(argv[i], "v" + std::to_string(i), "");
    if (!item) return std::nullopt;
    request.videos.push_back(*item);
  }
  return request;
}

}  // namespace zarvel::testing
