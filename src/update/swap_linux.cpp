#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <string>

#include "common/text.h"
#include "common/unique_fd.h"
#include "update/package_install.h"

namespace zarvel::update {
namespace fs = std::filesystem;

namespace {

Error swap_error(int error_number) {
  return fail("cannot put the new bundle in place: " + system_error_text(error_number));
}

// The new name in the bundle's folder survives a power loss only once the
// folder itself is on disk. The swap has happened either way, so a failed
// flush is not reported as a failed update.
void flush_folder(const fs::path& folder, const InstallCalls& calls) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) calls.sync(fd.get());
}

}  // namespace

int exchange_paths(const char* first, const char* second) {
  return renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE);
}

Result<void> swap_bundles(const fs::path& fresh, const fs::path& running,
                          const InstallCalls& calls) {
  // One atomic exchange: at every instant a whole bundle stands at `running`.
  if (calls.exchange(fresh.c_str(), running.c_str()) == 0) {
    flush_folder(running.parent_path(), calls);
    return {};
  }
  int exchange_error = errno;
  if (exchange_error != EINVAL && exchange_error != ENOSYS && exchange_error != ENOTSUP) {
    return swap_error(exchange_error);
  }
  // File systems without the exchange: two renames, undone if the second fails.
  fs::path aside = fresh.string() + ".old";
  if (calls.rename(running.c_str(), aside.c_str()) != 0) return swap_error(errno);
  if (calls.rename(fresh.c_str(), running.c_str()) != 0) {
    int error = errno;
    if (calls.rename(aside.c_str(), running.c_str()) != 0) {
      int restore_error = errno;
      return fail("cannot put the new bundle in place: " + system_error_text(error) +
                  "; the running bundle could not be put back (" +
                  system_error_text(restore_error) + ") and is now at " + path_text(aside));
    }
    return swap_error(error);
  }
  flush_folder(running.parent_path(), calls);
  // The old bundle goes back to where the new one was, under the staging
  // prefix, for the new bundle to remove; if it cannot, it waits at `aside`,
  // also inside the staging folder.
  calls.rename(aside.c_str(), fresh.c_str());
  return {};
}

}  // namespace zarvel::update
