// Unpacking a verified package and putting it in place of the running bundle.
//
// The package is a gzip-compressed tar holding one top folder: the bundle.
// Unpacking refuses, before writing anything for it, every entry that could
// reach outside that folder: absolute paths, "..", links whose target leaves
// the bundle, and device files, FIFOs and sockets.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace zarvel::update {

// Unpacks `package` into the empty folder `into`; answers the bundle folder
// inside it. Fails (in English) on the first refused entry or read error;
// whatever was written stays inside `into`, for the caller to remove.
Result<std::filesystem::path> extract_package(const std::filesystem::path& package,
                                              const std::filesystem::path& into);

// Puts `fresh` at `running` and the old bundle at `fresh`, in one step where
// the file system allows it. On failure the old bundle is left at `running`.
// Both folders must be on the same file system.
Result<void> swap_bundles(const std::filesystem::path& fresh, const std::filesystem::path& running);

}  // namespace zarvel::update
