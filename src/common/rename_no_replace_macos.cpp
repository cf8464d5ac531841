#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "common/rename_no_replace.h"

namespace zarvel {

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
  if (errno != ENOTSUP && errno != EINVAL) return errno;
  // A file system without the flag: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace zarvel
