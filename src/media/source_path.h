// Which file a clip's item stands for. An item's `path` is text: when the
// file name is not valid UTF-8 (older cameras and systems write Latin-1
// names), the stray bytes are stored as U+FFFD and that text names no file.
// The folder scan registers each clip's real path under its id with the media
// server, so the runs that read the clip (analysis, export) ask for it there.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "model/video_item.h"

namespace zarvel {

// The real path registered under a media id, if any (MediaServer::registered_path).
using RegisteredPathLookup =
    std::function<std::optional<std::filesystem::path>(std::string_view id)>;

// The registered path of the item's id when the item's path is its text
// (lossy or exact); in every other case the item's path as it stands, so a
// page cannot point one id at another file. An empty lookup gives the item's
// path.
std::filesystem::path source_path(const VideoItem& item, const RegisteredPathLookup& registered);

}  // namespace zarvel
