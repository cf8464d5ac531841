#include "export/temporary_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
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

// A clean-up that looked at a new file before its lock was taken may have
// removed its name, or hold the file for that moment; a fresh file is made
// then, this many times at most.
constexpr int kCreateAttempts = 3;

// Creates `name` in `folder` into `file` and takes an exclusive flock on it
// for as long as the descriptor (and ffmpeg's inherited copy) stays open:
// that is how the start-up clean-up of any batch, in this process or another,
// tells a file still being written from one a crashed batch left (the lock
// dies with its process). Returns 0 or the system's error number; EBUSY when
// someone else got hold of the new file first or removed its name.
int make_held_file(int folder, const std::string& name, TemporaryFile& file) {
  UniqueFd fd(
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return errno;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    const int error = errno;
    ::unlinkat(folder, name.c_str(), 0);
    return error;
  }
  // Never waits for the lock: the registry is locked meanwhile, and the way
  // out of the application needs it. Where the file system has no locks the
  // file goes unheld (a clean-up leaves files it cannot lock alone).
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    // A clean-up looking at it this very moment (it then removes it), or
    // anyone who may open files in the folder holding it on purpose: the
    // name is given up and the file made again.
    if (names_file(folder, name, info.st_dev, info.st_ino)) ::unlinkat(folder, name.c_str(), 0);
    return EBUSY;
  }
  if (!names_file(folder, name, info.st_dev, info.st_ino)) return EBUSY;
  // ffmpeg opens the file again by its path, for writing and then reading
  // (fast start): under a umask that takes those from the owner it could not.
  constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;
  if ((info.st_mode & kOwnerReadWrite) != kOwnerReadWrite) {
    ::fchmod(fd.get(), (info.st_mode & 07777) | kOwnerReadWrite);
  }
  file.fd = std::move(fd);
  file.device = info.st_dev;
  file.inode = info.st_ino;
  return 0;
}

// ".zarvel" + digits + ".mp4.tmp.mp4"
bool is_temporary_export_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".zarvel";
  constexpr std::string_view kSuffix = ".mp4.tmp.mp4";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// Removes `name` unless a running batch holds it: every batch keeps an
// exclusive flock on its files while it writes them (make_held_file), in this
// process or another, and the lock ends with its process. A file that cannot
// be locked, for whatever reason, is left alone.
void remove_if_stale(int folder, const std::string& name) {
  // Only a regular file of this user is opened: opening a device may act on it.
  struct stat listed {};
  if (::fstatat(folder, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(listed.st_mode) || listed.st_uid != ::geteuid()) {
    return;
  }
  // Read and write when allowed: some file systems (NFS) lock only files
  // open for writing. O_NONBLOCK: a FIFO put there meanwhile must not hold us.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd file(::openat(folder, name.c_str(), O_RDWR | kFlags));
  if (!file.valid() && errno == EACCES) {
    file.reset(::openat(folder, name.c_str(), O_RDONLY | kFlags));
  }
  struct stat opened {};
  if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_uid != ::geteuid() || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    return;
  }
  // The name may have been given to another file since it was opened.
  if (names_file(folder, name, opened.st_dev, opened.st_ino)) {
    ::unlinkat(folder, name.c_str(), 0);
  }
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
  int error = 0;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    error = make_held_file(folder->get(), name, file);
    if (error != EBUSY) break;
  }
  if (error != 0) return fail(system_error_text(error));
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

void remove_stale_temporaries(const std::filesystem::path& dest_dir) {
  UniqueFd dir_fd(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return;
  DIR* listing = ::fdopendir(::dup(dir_fd.get()));
  if (listing == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_temporary_export_name(entry->d_name)) stale.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const auto& name : stale) remove_if_stale(dir_fd.get(), name);
}

}  // namespace zarvel
