// Unpacking a verified package and putting it in place of the running bundle.
//
// The package is a gzip-compressed tar holding one top folder: the bundle.
// Unpacking refuses, before writing anything for it, every entry that could
// reach outside that folder: absolute paths, "..", links whose target leaves
// the bundle, and device files, FIFOs and sockets.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/result.h"

namespace zarvel::update {

// Exchanges the two paths in one step; -1 with errno EINVAL, ENOSYS or
// ENOTSUP where the file system cannot (platform file).
int exchange_paths(const char* first, const char* second);

// The system calls that put a new bundle on disk for good and in place.
// Installing goes through these so that tests can watch or fail them.
struct InstallCalls {
  std::function<int(int fd)> sync = [](int fd) { return ::fsync(fd); };
  std::function<int(const char* from, const char* to)> rename =
      [](const char* from, const char* to) { return ::rename(from, to); };
  std::function<int(const char* first, const char* second)> exchange = exchange_paths;
};

// Unpacks the package open at `package_fd` (read from its start through
// that descriptor only) into the empty folder `into`; answers the bundle
// folder inside it. Fails (in English) on the first refused entry or read
// error; whatever was written stays inside `into`, for the caller to remove.
Result<std::filesystem::path> extract_package(int package_fd, const std::filesystem::path& into);

// Readies an unpacked tree to replace the running bundle: takes write
// permission from group and others on every file and folder in it (whatever
// the archive or the umask said), then flushes each to disk, a folder after
// what it holds. Symbolic links are left as they are.
Result<void> settle_tree(const std::filesystem::path& tree, const InstallCalls& calls);

// Puts `fresh` at `running` and the old bundle at `fresh`, in one step where
// the file system allows it, then flushes `running`'s parent folder. On
// failure the old bundle is left at `running`; only if it cannot even be put
// back does it stay at `fresh` + ".old", and the failure's text says so.
// Both folders must be on the same file system.
Result<void> swap_bundles(const std::filesystem::path& fresh, const std::filesystem::path& running,
                          const InstallCalls& calls);

}  // namespace zarvel::update
