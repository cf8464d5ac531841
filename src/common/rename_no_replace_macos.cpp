#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "common/rename_no_replace.h"

namespace zarvel {

int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL) == 0) return 0;
  if (errno != ENOTSUP && errno != EINVAL) return errno;
  // A file system without the flag: a hard link is just as exclusive.
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
    ::unlinkat(from_dir, from, 0);
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EMLINK) return errno;
  return rename_through_placeholder(from_dir, from, to_dir, to);
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

}  // namespace zarvel
