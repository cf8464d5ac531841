#include "common/rename_no_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace zarvel {
namespace {

// The errors of a file system that has no hard links (rather than of this
// one link).
bool no_hard_links(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

}  // namespace

int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  const int native = native_rename_no_replace_at(from_dir, from, to_dir, to);
  if (native != kNoNativeRename) return native;
  // A hard link is just as exclusive (it fails with EEXIST); then the old
  // name goes.
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
    ::unlinkat(from_dir, from, 0);
    return 0;
  }
  if (!no_hard_links(errno)) return errno;
  return rename_through_placeholder(from_dir, from, to_dir, to);
}

int move_open_file_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  const int native = native_rename_no_replace_at(from_dir, from, to_dir, to);
  if (native != kNoNativeRename) return native;
  return rename_through_placeholder(from_dir, from, to_dir, to);
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

int rename_through_placeholder(int from_dir, const char* from, int to_dir, const char* to) {
  UniqueFd placeholder(
      ::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!placeholder.valid()) return errno;
  struct stat made {};
  if (::fstat(placeholder.get(), &made) != 0) {
    const int error = errno;
    ::unlinkat(to_dir, to, 0);
    return error;
  }
  // Closed before it is replaced: a FUSE drive keeps a replaced file that
  // is still open as a hidden ".fuse_hidden" file beside it.
  placeholder.reset();
  // Replaced or written to meanwhile: the name is somebody else's now.
  struct stat named {};
  if (::fstatat(to_dir, to, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != made.st_dev ||
      named.st_ino != made.st_ino || named.st_size != 0) {
    return EEXIST;
  }
  if (::renameat(from_dir, from, to_dir, to) != 0) {
    const int error = errno;
    ::unlinkat(to_dir, to, 0);
    return error;
  }
  return 0;
}

}  // namespace zarvel
