// Reading the embedded front-end files: lookup by path and brotli
// decompression in memory. Nothing is written to disk.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/app_context.h"

namespace zarvel {

// The file at `path` ("/index.html"), or null.
const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path);

// The file's bytes, decompressed; fails on a damaged stream.
Result<std::string> decompress_embedded(const EmbeddedFile& file);

// The content type for a path, by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace zarvel
