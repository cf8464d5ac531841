// The file systems of the drives people export onto (SD cards, USB sticks,
// external disks, shares), mounted for one test in a folder of its own:
// exFAT, FAT32 and NTFS images through their FUSE drivers, and bindfs folders
// that force every mode, as the kernel's drivers of those file systems do with
// their default masks. What they have in common: modes come from the mount
// (a new folder shows whatever the mount says, chmod changes nothing), no
// unnamed files (O_TMPFILE), and through FUSE no RENAME_NOREPLACE; exFAT and
// FAT have no hard links either.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace zarvel::testing {

enum class DriveKind {
  kOrdinaryFolder,   // the test's own file system, nothing mounted
  kExfat,            // mount.exfat-fuse on a loop device: every mode 0777
  kExfatOwnerOnly,   // the same with dmask=077,fmask=077: every mode 0700
  kFat32,            // fusefat on the image: every mode 0700, chmod refused
  kNtfs,             // ntfs-3g on the image: every mode 0777
  kBindfsModes0755,  // bindfs --perms=0755 --chmod-ignore over a folder
  kBindfsModes0777,  // bindfs --perms=a+rwx --chmod-ignore over a folder
  kBindfsModesKept,  // bindfs over a folder, modes as asked: a FUSE drive with
                     // links but no rename without replacing (sshfs and the like)
};

inline constexpr DriveKind kEveryDriveKind[] = {
    DriveKind::kOrdinaryFolder,  DriveKind::kExfat,          DriveKind::kExfatOwnerOnly,
    DriveKind::kFat32,           DriveKind::kNtfs,           DriveKind::kBindfsModes0755,
    DriveKind::kBindfsModes0777, DriveKind::kBindfsModesKept};

// A name fit for a test instance ("Exfat", "BindfsModes0755", ...).
std::string drive_kind_name(DriveKind kind);
inline void PrintTo(DriveKind kind, std::ostream* out) {
  *out << drive_kind_name(kind);
}

// A mounted drive. Going away, it unmounts (lazily when something still holds
// it), waits for its driver to end and detaches its loop device.
class MountedDrive {
 public:
  MountedDrive(std::filesystem::path root, std::string loop_device)
      : root_(std::move(root)), loop_device_(std::move(loop_device)) {}
  MountedDrive(const MountedDrive&) = delete;
  MountedDrive& operator=(const MountedDrive&) = delete;
  ~MountedDrive();

  const std::filesystem::path& root() const { return root_; }
  // Whether the root is another file system than the folder it is in.
  bool mounted() const;

 private:
  std::filesystem::path root_;
  std::string loop_device_;  // empty: none
};

struct DriveMount {
  std::unique_ptr<MountedDrive> drive;
  // Set when this machine cannot mount the kind at all (not root, no FUSE, no
  // loop device): the test is skipped with it.
  std::string skip_reason;
  // Set when the drive should have mounted and did not.
  std::string error;
};

// Makes a drive of `kind` in `work`, an empty folder of the test's (a 64 MiB
// image, or a source folder), and mounts it at work/"drive".
DriveMount mount_drive(DriveKind kind, const std::filesystem::path& work);

// The hidden entries (names starting with ".") in `dir` and in every folder
// directly inside it, as paths relative to `dir`.
std::vector<std::string> hidden_entries(const std::filesystem::path& dir);

// Waits while the only hidden entries are ones a FUSE driver shows for a
// removed file that was still open (".fuse_hidden…", gone at its last close,
// which may reach the driver a moment after the closing process went on),
// then returns the hidden entries.
std::vector<std::string> hidden_entries_once_closed(const std::filesystem::path& dir);

}  // namespace zarvel::testing
