#include "export/temporary_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "common/rename_no_replace.h"
#include "common/text.h"
#include "media/listing.h"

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

std::string random_hex(std::size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string text;
  while (text.size() < digits) {
    for (unsigned value = device(), i = 0; i < 8 && text.size() < digits; ++i, value >>= 4) {
      text.push_back(kHex[value & 0xf]);
    }
  }
  return text;
}

// A folder of this process's own inside a destination: mode 0700 under a
// hidden name nobody can guess, so no other user can open (and lock) what it
// holds, and no clean-up looks into it. Removed when it goes, if it is empty
// (what it may still hold stays with it).
class PrivateFolder {
 public:
  PrivateFolder() = default;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder() {
    if (fd_.valid() && names_file(parent_, name_, device_, inode_)) {
      ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
    }
  }

  // Makes it in `parent`, which must stay open while this lives. Returns 0 or
  // the system's error number.
  int make(int parent) {
    constexpr int kNameAttempts = 4;
    std::string name;
    for (int attempt = 1;; ++attempt) {
      name = ".zarvel-private-" + random_hex(16);
      if (::mkdirat(parent, name.c_str(), 0700) == 0) break;
      if (errno != EEXIST || attempt == kNameAttempts) return errno;
    }
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
      const int error = errno;
      ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
      return error;
    }
    // Someone who may write into the destination could have put a folder of
    // their own under the name meanwhile: it is neither used nor removed.
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) return EEXIST;
    parent_ = parent;
    name_ = std::move(name);
    fd_ = std::move(fd);
    device_ = info.st_dev;
    inode_ = info.st_ino;
    // The umask may have taken the owner's own rights.
    if ((info.st_mode & 0700) != 0700 && ::fchmod(fd_.get(), 0700) != 0) return errno;
    return 0;
  }

  bool made() const { return fd_.valid(); }
  int get() const { return fd_.get(); }

 private:
  int parent_ = -1;
  std::string name_;
  UniqueFd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Locks a new file that nobody else can reach yet and makes sure its owner
// may read and write it: ffmpeg opens it again by its path, for writing and
// then reading (fast start), which a umask that takes those from the owner
// would forbid. The lock lasts while the descriptor (and ffmpeg's inherited
// copy) stays open: that is how the start-up clean-up of any batch, in this
// process or another, tells a file still being written from one a crashed
// batch left. Where the file system has no locks the file goes unheld (a
// clean-up leaves files it cannot lock alone). Returns 0 or the system's
// error number.
int hold_new_file(int fd, struct stat& info) {
  ::flock(fd, LOCK_EX | LOCK_NB);
  if (::fstat(fd, &info) != 0) return errno;
  constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;
  if ((info.st_mode & kOwnerReadWrite) != kOwnerReadWrite) {
    ::fchmod(fd, (info.st_mode & 07777) | kOwnerReadWrite);
  }
  return 0;
}

// The result of make_unnamed_then_name where unnamed files cannot be made.
constexpr int kNoUnnamedFiles = -1;

// Makes the file without a name in `folder`, locks it, then gives it `name`
// without replacing any entry ("File exists"). Returns 0, the system's error
// number or kNoUnnamedFiles.
int make_unnamed_then_name(int folder, const std::string& name, UniqueFd& out, struct stat& info) {
#ifdef O_TMPFILE
  UniqueFd fd(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? kNoUnnamedFiles : errno;
  }
  if (int error = hold_new_file(fd.get(), info)) return error;
  // The unnamed file gets its name through its /proc entry; a link never
  // replaces an entry of that name.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
  out = std::move(fd);
  return 0;
#else
  (void)folder, (void)name, (void)out, (void)info;
  return kNoUnnamedFiles;
#endif
}

// Makes and locks the file inside a private folder of the destination, then
// moves it out to `name` without replacing any entry. Returns 0 or the
// system's error number.
int make_in_private_folder_then_name(int folder, const std::string& name, UniqueFd& out,
                                     struct stat& info) {
  PrivateFolder place;
  if (int error = place.make(folder)) return error;
  UniqueFd fd(::openat(place.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return errno;
  int error = hold_new_file(fd.get(), info);
  if (error == 0) error = rename_no_replace_at(place.get(), name.c_str(), folder, name.c_str());
  if (error != 0) {
    ::unlinkat(place.get(), name.c_str(), 0);
    return error;
  }
  out = std::move(fd);
  return 0;
}

// The digits of ".zarvel" + digits + ".mp4.tmp.mp4".
std::optional<std::string_view> temporary_export_digits(std::string_view name) {
  constexpr std::string_view kPrefix = ".zarvel";
  constexpr std::string_view kSuffix = ".mp4.tmp.mp4";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return digits;
}

// Takes the locked and checked file out of the folder without ever removing
// another by its name: the name's entry is first moved, atomically, into a
// private folder where nobody else can give anything that name; it is removed
// there only if it is that very file, and anything else goes back under its
// name (should someone have taken the name meanwhile, it stays in the private
// folder, which is then kept).
void remove_checked(int folder, const std::string& name, const struct stat& locked,
                    PrivateFolder& place) {
  if (!place.made() && place.make(folder) != 0) return;
  // Nothing of this name is in the private folder: nothing is replaced.
  if (::renameat(folder, name.c_str(), place.get(), name.c_str()) != 0) return;
  if (names_file(place.get(), name, locked.st_dev, locked.st_ino)) {
    ::unlinkat(place.get(), name.c_str(), 0);
  } else {
    rename_no_replace_at(place.get(), name.c_str(), folder, name.c_str());
  }
}

// Removes `name` unless a running batch holds it: every batch holds an
// exclusive flock on its files from before they have a name
// (hold_new_file), in this process or another, and the lock ends with its
// process. A file that cannot be locked, for whatever reason, is left alone.
void remove_if_stale(int folder, const std::string& name, PrivateFolder& place,
                     const BeforeStaleRemoval& before_removal) {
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
  if (!names_file(folder, name, opened.st_dev, opened.st_ino)) return;
  if (before_removal) before_removal(name);
  remove_checked(folder, name, opened, place);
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
  UniqueFd fd;
  struct stat info {};
  int error = creation_ == FileCreation::kUnnamedWherePossible
                  ? make_unnamed_then_name(folder->get(), name, fd, info)
                  : kNoUnnamedFiles;
  if (error == kNoUnnamedFiles)
    error = make_in_private_folder_then_name(folder->get(), name, fd, info);
  if (error != 0) return fail(system_error_text(error));
  entries_.push_back(Known{folder, name, info.st_dev, info.st_ino});
  return TemporaryFile{folder, name, std::move(fd), info.st_dev, info.st_ino};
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

std::string temporary_name(const std::string& output_name) {
  return "." + output_name + ".tmp.mp4";
}

std::optional<std::uint64_t> temporary_export_number(std::string_view name) {
  auto digits = temporary_export_digits(name);
  if (!digits) return std::nullopt;
  return parse_unsigned_decimal(*digits);
}

void remove_stale_temporaries(const std::filesystem::path& dest_dir,
                              const BeforeStaleRemoval& before_removal) {
  UniqueFd dir_fd(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return;
  UniqueFd listed(::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!listed.valid()) return;
  DIR* listing = ::fdopendir(listed.get());
  if (listing == nullptr) return;
  listed.release();  // the listing owns it now
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    if (temporary_export_digits(entry->d_name)) stale.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  PrivateFolder place;  // made at the first stale file, if any
  for (const auto& name : stale) remove_if_stale(dir_fd.get(), name, place, before_removal);
}

}  // namespace zarvel
