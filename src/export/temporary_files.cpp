#include "export/temporary_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/rename_no_replace.h"
#include "common/text.h"

namespace zarvel {
namespace {

// A folder opened only to name entries in it; with O_PATH it needs no read
// permission, so a folder the user may write into but not list still works.
#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// True when `name` in `folder` is the file with this identity (a link is not
// followed: it is never the file).
bool names_file(int folder, const std::string& name, dev_t device, ino_t inode) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         info.st_dev == device && info.st_ino == inode;
}

}  // namespace

Result<OpenFolder> open_folder(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), kFolderFlags));
  if (!fd.valid()) return fail(system_error_text(errno));
  return OpenFolder(std::make_shared<const UniqueFd>(std::move(fd)));
}

Result<TemporaryFile> TemporaryFiles::create(const OpenFolder& folder, const std::string& name) {
  std::lock_guard lock(mutex_);
  if (closed_) return fail(system_error_text(ECANCELED));
  TemporaryFile file{folder, name, UniqueFd(), 0, 0};
  file.fd = UniqueFd(::openat(folder->get(), name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.fd.valid()) return fail(system_error_text(errno));
  struct stat info {};
  if (::fstat(file.fd.get(), &info) != 0) {
    const int error = errno;
    ::unlinkat(folder->get(), name.c_str(), 0);
    return fail(system_error_text(error));
  }
  file.device = info.st_dev;
  file.inode = info.st_ino;
  entries_.push_back(Known{folder, name, file.device, file.inode});
  return file;
}

std::vector<TemporaryFiles::Known>::iterator TemporaryFiles::find(const TemporaryFile& file) {
  return std::find_if(entries_.begin(), entries_.end(), [&](const Known& known) {
    return known.folder == file.folder && known.name == file.name && known.device == file.device &&
           known.inode == file.inode;
  });
}

int TemporaryFiles::move_to_final(const TemporaryFile& file, const std::string& final_name) {
  std::lock_guard lock(mutex_);
  auto known = find(file);
  if (known == entries_.end()) return ECANCELED;
  const int folder = file.folder->get();
  // Only the file the batch made is ever moved.
  if (!names_file(folder, file.name, file.device, file.inode)) return ENOENT;
  if (int error = rename_no_replace_at(folder, file.name.c_str(), folder, final_name.c_str())) {
    return error;
  }
  entries_.erase(known);
  return 0;
}

void TemporaryFiles::discard(const TemporaryFile& file) {
  std::lock_guard lock(mutex_);
  auto known = find(file);
  if (known == entries_.end()) return;
  if (names_file(file.folder->get(), file.name, file.device, file.inode)) {
    ::unlinkat(file.folder->get(), file.name.c_str(), 0);
  }
  entries_.erase(known);
}

void TemporaryFiles::remove_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const Known& known : entries_) {
    if (names_file(known.folder->get(), known.name, known.device, known.inode)) {
      ::unlinkat(known.folder->get(), known.name.c_str(), 0);
    }
  }
  entries_.clear();
}

}  // namespace zarvel
