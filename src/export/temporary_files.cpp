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

// The start of every private folder's name.
constexpr std::string_view kPrivateFolderPrefix = ".zarvel-private-";

// A folder of this process's own inside a destination, under a hidden name
// nobody can guess, locked (flock) while it lives so that no clean-up takes
// it for a killed batch's. Private (mode 0700) where the file system keeps
// modes: then no other user can open what it holds. Removed when it goes, if
// it is empty (what it may still hold stays with it until a clean-up).
class PrivateFolder {
 public:
  // What make() returns for a folder that could be made but not kept
  // private: the file system takes modes from its mount. It is gone again.
  static constexpr int kCannotBePrivate = -1;

  PrivateFolder() = default;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder() { remove_if_empty(); }

  // Makes it in `parent`, which must stay open while this lives. With
  // `must_be_private` false, a folder the file system shows to others is
  // kept too (it is still this process's alone by its name and lock).
  // Returns 0, kCannotBePrivate or the system's error number.
  int make(int parent, bool must_be_private) {
    constexpr int kAttempts = 4;
    int error = EEXIST;
    for (int attempt = 0; attempt < kAttempts && error == EEXIST; ++attempt) {
      error = try_make(parent, must_be_private);
    }
    return error;
  }

  bool made() const { return fd_.valid(); }
  int get() const { return fd_.get(); }

 private:
  // EEXIST when the name turned out to be taken or another's: try another.
  int try_make(int parent, bool must_be_private) {
    std::string name = std::string(kPrivateFolderPrefix) + random_hex(16);
    if (::mkdirat(parent, name.c_str(), 0700) != 0) return errno;
    UniqueFd fd;
    struct stat info {};
    if (int error = open_new_folder(parent, name, fd, info)) {
      if (error != EEXIST) ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
      return error;
    }
    // A clean-up that took the new folder for a leftover holds it (and
    // removes it); a name that no longer holds it is no use either.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
        !names_file(parent, name, info.st_dev, info.st_ino)) {
      return EEXIST;
    }
    const bool usable = (info.st_mode & 0700) == 0700;
    const bool is_private = usable && (info.st_mode & 077) == 0;
    if (!usable || (must_be_private && !is_private)) {
      ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
      return usable ? kCannotBePrivate : EACCES;
    }
    parent_ = parent;
    name_ = std::move(name);
    fd_ = std::move(fd);
    device_ = info.st_dev;
    inode_ = info.st_ino;
    return 0;
  }

  // Opens the folder just made as `name` for reading, after giving it mode
  // 0700: the umask may have taken the owner's own rights (even the right to
  // open it), and the mount may show group and other rights whatever was
  // asked. Returns 0, EEXIST when the name holds someone else's folder
  // (someone who may write into the destination put one there meanwhile: it
  // is neither used nor removed), or the system's error number.
  static int open_new_folder(int parent, const std::string& name, UniqueFd& out,
                             struct stat& info) {
#ifdef O_PATH
    // Named only, the folder needs no rights of its own to be looked at.
    UniqueFd named(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!named.valid() || ::fstat(named.get(), &info) != 0) return errno;
    if (info.st_uid != ::geteuid()) return EEXIST;
    if ((info.st_mode & 0777) != 0700) {
      // The very folder opened, whatever its name holds by now.
      const std::string self = "/proc/self/fd/" + std::to_string(named.get());
      ::chmod(self.c_str(), 0700);
    }
    out.reset(::openat(named.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#else
    ::fchmodat(parent, name.c_str(), 0700, 0);
    out.reset(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
#endif
    if (!out.valid() || ::fstat(out.get(), &info) != 0) return errno;
    return info.st_uid == ::geteuid() ? 0 : EEXIST;
  }

  void remove_if_empty() {
    if (fd_.valid() && names_file(parent_, name_, device_, inode_)) {
      ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
    }
  }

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

// Makes the file under `name` at once, exclusively, then locks it. A
// clean-up of another batch may lock it first, in between: it then removes
// it, so the name counts as taken. Returns 0 or the system's error number.
int make_named_at_once(int folder, const std::string& name, UniqueFd& out, struct stat& info) {
  UniqueFd fd(
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return errno;
  const bool held = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
  if (!held) return EEXIST;
  if (int error = hold_new_file(fd.get(), info)) {
    ::unlinkat(folder, name.c_str(), 0);
    return error;
  }
  if (!names_file(folder, name, info.st_dev, info.st_ino)) return EEXIST;
  out = std::move(fd);
  return 0;
}

// Makes and locks the file inside a private folder of the destination, then
// moves it out to `name` without replacing any entry; where no folder can be
// kept private there, makes it as make_named_at_once. Returns 0 or the
// system's error number.
int make_in_private_folder_then_name(int folder, const std::string& name, UniqueFd& out,
                                     struct stat& info) {
  PrivateFolder place;
  const int made = place.make(folder, true);
  if (made == PrivateFolder::kCannotBePrivate) return make_named_at_once(folder, name, out, info);
  if (made != 0) return made;
  UniqueFd fd(::openat(place.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return errno;
  int error = hold_new_file(fd.get(), info);
  // Moved, never linked then unlinked: the file stays open.
  if (error == 0) {
    error = move_open_file_no_replace_at(place.get(), name.c_str(), folder, name.c_str());
  }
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
  if (name.size() <= kPrefix.size() + kSuffix.size() ||
      ascii_lower(name.substr(0, kPrefix.size())) != kPrefix ||
      ascii_lower(name.substr(name.size() - kSuffix.size())) != kSuffix) {
    return std::nullopt;
  }
  std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return digits;
}

// Takes the locked and checked file out of the folder without ever removing
// another by its name: the name's entry is first moved, atomically, into a
// folder of the clean-up's own where nobody else gives anything a name; it
// is removed there only if it is that very file, and anything else goes back
// under its name, never replacing what took the name meanwhile (it then
// stays in that folder, which is kept, for a later clean-up).
void remove_checked(int folder, const std::string& name, const struct stat& locked,
                    PrivateFolder& place, const CleanUpSeams& seams) {
  if (!place.made() && place.make(folder, false) != 0) return;
  // Nothing of this name is in that folder: nothing is replaced.
  if (::renameat(folder, name.c_str(), place.get(), name.c_str()) != 0) return;
  if (names_file(place.get(), name, locked.st_dev, locked.st_ino)) {
    ::unlinkat(place.get(), name.c_str(), 0);
    return;
  }
  if (seams.before_put_back) seams.before_put_back(name);
  rename_no_replace_at(place.get(), name.c_str(), folder, name.c_str());
}

// A stale file, opened and locked: nobody else can lock it while this lives.
struct LockedFile {
  UniqueFd fd;
  struct stat info {};
};

// Opens and locks `name` when it is a regular file of this user that no
// running batch holds: every batch holds an exclusive flock on its files
// from before they have a name (hold_new_file), in this process or another,
// and the lock ends with its process. A file that cannot be locked, for
// whatever reason, is left alone.
std::optional<LockedFile> lock_if_stale(int folder, const std::string& name) {
  // Only a regular file of this user is opened: opening a device may act on it.
  struct stat listed {};
  if (::fstatat(folder, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(listed.st_mode) || listed.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  // Read and write when allowed: some file systems (NFS) lock only files
  // open for writing. O_NONBLOCK: a FIFO put there meanwhile must not hold us.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  LockedFile file;
  file.fd.reset(::openat(folder, name.c_str(), O_RDWR | kFlags));
  if (!file.fd.valid() && errno == EACCES) {
    file.fd.reset(::openat(folder, name.c_str(), O_RDONLY | kFlags));
  }
  if (!file.fd.valid() || ::fstat(file.fd.get(), &file.info) != 0 || !S_ISREG(file.info.st_mode) ||
      file.info.st_uid != ::geteuid() || ::flock(file.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::nullopt;
  }
  // The name may have been given to another file since it was opened.
  if (!names_file(folder, name, file.info.st_dev, file.info.st_ino)) return std::nullopt;
  return file;
}

// The names of a folder's entries; `folder` stays open.
std::vector<std::string> entry_names(int folder) {
  std::vector<std::string> names;
  UniqueFd listed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
  if (listing == nullptr) return names;
  listed.release();  // the listing owns it now
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Empties and removes a private folder that a killed batch or clean-up left:
// one of this user's that no running batch holds (each holds its folder
// locked while it lives). Files still held inside stay, and so does the
// folder then.
void clear_private_folder(int parent, const std::string& name) {
  struct stat listed {};
  if (::fstatat(parent, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(listed.st_mode) || listed.st_uid != ::geteuid()) {
    return;
  }
  UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!folder.valid() || ::fstat(folder.get(), &opened) != 0 || opened.st_uid != ::geteuid() ||
      ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 ||
      !names_file(parent, name, opened.st_dev, opened.st_ino)) {
    return;
  }
  for (const auto& inner : entry_names(folder.get())) {
    if (!temporary_export_digits(inner)) continue;
    if (auto stale = lock_if_stale(folder.get(), inner)) ::unlinkat(folder.get(), inner.c_str(), 0);
  }
  if (names_file(parent, name, opened.st_dev, opened.st_ino)) {
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);  // fails while anything is left in it
  }
}

}  // namespace

Result<OpenFolder> open_folder(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), kFolderFlags));
  if (!fd.valid()) return fail(system_error_text(errno));
  return OpenFolder(std::make_shared<const UniqueFd>(std::move(fd)));
}

Result<TemporaryFile> TemporaryFiles::create(const OpenFolder& folder, const std::string& name) {
  std::optional<TemporaryFile> made;
  if (int error = make(folder, name, made)) return fail(system_error_text(error));
  return std::move(*made);
}

int TemporaryFiles::make(const OpenFolder& folder, const std::string& name,
                         std::optional<TemporaryFile>& made) {
  std::lock_guard lock(mutex_);
  if (closed_) return ECANCELED;
  UniqueFd fd;
  struct stat info {};
  int error = kNoUnnamedFiles;
  if (creation_ == FileCreation::kUnnamedWherePossible) {
    error = make_unnamed_then_name(folder->get(), name, fd, info);
  }
  if (error == kNoUnnamedFiles) {
    error = creation_ == FileCreation::kNamedAtOnce
                ? make_named_at_once(folder->get(), name, fd, info)
                : make_in_private_folder_then_name(folder->get(), name, fd, info);
  }
  if (error != 0) return error;
  entries_.push_back(Known{folder, name, info.st_dev, info.st_ino});
  made.emplace(TemporaryFile{folder, name, std::move(fd), info.st_dev, info.st_ino});
  return 0;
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

void TemporaryFiles::empty(const TemporaryFile& file) {
  // Nothing of the registry changes: only the bytes go.
  ::ftruncate(file.fd.get(), 0);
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

void remove_stale_temporaries(const std::filesystem::path& dest_dir, const CleanUpSeams& seams) {
  UniqueFd dir_fd(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return;
  std::vector<std::string> stale;
  std::vector<std::string> private_folders;
  for (auto& name : entry_names(dir_fd.get())) {
    if (temporary_export_digits(name)) {
      stale.push_back(std::move(name));
    } else if (name.starts_with(kPrivateFolderPrefix)) {
      private_folders.push_back(std::move(name));
    }
  }
  for (const auto& name : private_folders) clear_private_folder(dir_fd.get(), name);
  PrivateFolder place;  // made at the first stale file, if any
  for (const auto& name : stale) {
    auto locked = lock_if_stale(dir_fd.get(), name);
    if (!locked) continue;
    if (seams.before_removal) seams.before_removal(name);
    remove_checked(dir_fd.get(), name, locked->info, place, seams);
  }
}

}  // namespace zarvel
