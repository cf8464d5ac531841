#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <string>

#include "common/text.h"
#include "update/package_install.h"

namespace zarvel::update {
namespace fs = std::filesystem;

Result<void> swap_bundles(const fs::path& fresh, const fs::path& running) {
  // One atomic exchange: at every instant a whole bundle stands at `running`.
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, running.c_str(), RENAME_EXCHANGE) == 0) {
    return {};
  }
  int exchange_error = errno;
  if (exchange_error != EINVAL && exchange_error != ENOSYS && exchange_error != ENOTSUP) {
    return fail("cannot put the new bundle in place: " + system_error_text(exchange_error));
  }
  // File systems without the exchange: two renames, undone if the second fails.
  fs::path aside = fresh.string() + ".old";
  if (rename(running.c_str(), aside.c_str()) != 0) {
    return fail("cannot put the new bundle in place: " + system_error_text(errno));
  }
  if (rename(fresh.c_str(), running.c_str()) != 0) {
    int error = errno;
    rename(aside.c_str(), running.c_str());
    return fail("cannot put the new bundle in place: " + system_error_text(error));
  }
  if (rename(aside.c_str(), fresh.c_str()) != 0) {
    // The old bundle stays beside, under the staging prefix; it is removed later.
  }
  return {};
}

}  // namespace zarvel::update
