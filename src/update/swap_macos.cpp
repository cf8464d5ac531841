#include <stdio.h>

#include <cerrno>

#include "common/text.h"
#include "update/package_install.h"

namespace zarvel::update {
namespace fs = std::filesystem;

Result<void> swap_bundles(const fs::path& fresh, const fs::path& running) {
  if (renamex_np(fresh.c_str(), running.c_str(), RENAME_SWAP) == 0) return {};
  return fail("cannot put the new bundle in place: " + system_error_text(errno));
}

}  // namespace zarvel::update
