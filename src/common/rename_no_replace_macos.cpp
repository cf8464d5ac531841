/*
 * Provides the native no-replace rename on macOS through renameatx_np with RENAME_EXCL.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include "common/rename_no_replace.h"

namespace zarvel {

int native_rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL) == 0) return 0;
  // ENOTSUP and EINVAL count as no native support.
  return errno == ENOTSUP || errno == EINVAL ? kNoNativeRename : errno;
}

}  // namespace zarvel
