/*
 * Provides the native no-replace rename on Linux through renameat2 with RENAME_NOREPLACE.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include "common/rename_no_replace.h"

namespace zarvel {

int native_rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL, ENOSYS and EOPNOTSUPP count as no native support, which sends callers to their
  // fallback ways.
  return errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ? kNoNativeRename : errno;
}

}  // namespace zarvel
