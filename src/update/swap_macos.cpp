/*
 * Puts a freshly unpacked bundle in place of the running one with a single swap of the two names,
 * then flushes their folder. The swap goes through InstallCalls, so afterwards `fresh` holds the
 * old bundle.
 */
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "common/text.h"
#include "common/unique_fd.h"
#include "update/package_install.h"

namespace zarvel::update {
namespace fs = std::filesystem;

int exchange_paths(const char* first, const char* second) {
  return renamex_np(first, second, RENAME_SWAP);
}

Result<void> swap_bundles(const fs::path& fresh, const fs::path& running,
                          const InstallCalls& calls) {
  // There is no fallback of two renames here: any failure of the swap ends the attempt.
  if (calls.exchange(fresh.c_str(), running.c_str()) != 0) {
    return fail("cannot put the new bundle in place: " + system_error_text(errno));
  }
  // Best effort: the swap has happened whether or not the folder flushes.
  UniqueFd folder(::open(running.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) calls.sync(folder.get());
  return {};
}

}  // namespace zarvel::update
