#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/text.h"
#include "common/unique_fd.h"
#include "update/package_install.h"

namespace zarvel::update {
namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

Error settle_error(const fs::path& where, int error_number) {
  return fail("cannot write the new bundle to disk: " + path_text(where) + ": " +
              system_error_text(error_number));
}

// Takes group and other write from the open file or folder, then flushes it.
Result<void> settle_one(int fd, const fs::path& where, const InstallCalls& calls) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return settle_error(where, errno);
  mode_t wanted = info.st_mode & 0755;
  if ((info.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0) {
    return settle_error(where, errno);
  }
  if (calls.sync(fd) != 0) return settle_error(where, errno);
  return {};
}

// Every entry is opened relative to its folder's descriptor without
// following links, so the walk stays inside the tree it was given.
Result<void> settle_folder(int folder_fd, const fs::path& where, const InstallCalls& calls) {
  UniqueFd listing_fd(::dup(folder_fd));
  if (!listing_fd.valid()) return settle_error(where, errno);
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(listing_fd.get()));
  if (!listing) return settle_error(where, errno);
  listing_fd.release();
  for (;;) {
    errno = 0;
    dirent* child = ::readdir(listing.get());
    if (child == nullptr) {
      if (errno != 0) return settle_error(where, errno);
      break;
    }
    std::string name = child->d_name;
    if (name == "." || name == "..") continue;
    fs::path child_path = where / name;
    struct stat info {};
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return settle_error(child_path, errno);
    }
    if (S_ISLNK(info.st_mode)) continue;  // its folder's flush keeps it
    bool folder = S_ISDIR(info.st_mode);
    UniqueFd child_fd(::openat(folder_fd, name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
    if (!child_fd.valid()) return settle_error(child_path, errno);
    Result<void> settled = folder ? settle_folder(child_fd.get(), child_path, calls)
                                  : settle_one(child_fd.get(), child_path, calls);
    if (!settled) return settled;
  }
  // The folder last: its entries then name files that are on disk.
  return settle_one(folder_fd, where, calls);
}

}  // namespace

Result<void> settle_tree(const fs::path& tree, const InstallCalls& calls) {
  UniqueFd top(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid()) return settle_error(tree, errno);
  return settle_folder(top.get(), tree, calls);
}

}  // namespace zarvel::update
