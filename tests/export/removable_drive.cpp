#include "removable_drive.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/unique_fd.h"
#include "support/test_support.h"

namespace zarvel::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kImageBytes = 64u << 20;

// The full path of a tool: the program search path first, then the system
// folders a user's search path may lack. Empty when it is nowhere.
std::string find_tool(const std::string& name) {
  std::string folders = std::getenv("PATH") ? std::getenv("PATH") : "";
  folders += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream list(folders);
  for (std::string folder; std::getline(list, folder, ':');) {
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// Runs a tool with its output and error output in `log` (a driver that goes
// into the background keeps writing there, never into a pipe of ours); its
// exit code, and what it wrote in `output`.
int run_logged(std::vector<std::string> argv, const fs::path& log, std::string& output) {
  argv.insert(argv.begin(),
              {"sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh", log.string()});
  const int code = run_program(argv);
  output = read_file(log);
  return code;
}

// A step of making a drive: a tool run with its arguments, and the package
// that brings the tool.
struct Step {
  std::string tool;
  std::string package;
  std::vector<std::string> args;
};

// Runs the step; empty, or what went wrong.
std::string run_step(const Step& step, const fs::path& log, std::string* output = nullptr) {
  const std::string path = find_tool(step.tool);
  if (path.empty()) {
    return step.tool + " is missing (package " + step.package +
           ", which scripts/install-deps.sh installs)";
  }
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), step.args.begin(), step.args.end());
  std::string text;
  const int code = run_logged(argv, log, text);
  if (output) *output = text;
  if (code == 0) return "";
  std::string line = step.tool;
  for (const auto& arg : step.args) line += " " + arg;
  return line + " ended with " + std::to_string(code) + ": " + text;
}

std::string make_image(const fs::path& image) {
  write_file(image, "");
  std::error_code error;
  fs::resize_file(image, kImageBytes, error);
  return error ? "cannot make " + image.string() + ": " + error.message() : "";
}

// Why this machine cannot mount FUSE drives at all; empty when it can.
// `work` is a folder to try a mount in.
std::string fuse_missing(const fs::path& work) {
  if (::geteuid() != 0) return "mounting a drive needs root (CI runs the tests as root)";
  UniqueFd fuse(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!fuse.valid()) {
    return std::string("no FUSE here (/dev/fuse: ") + std::strerror(errno) + ")";
  }
  // Root in a container may still be refused every mount.
  const fs::path trial = work / "trial-mount";
  fs::create_directories(trial);
  if (::mount("zarvel-test", trial.c_str(), "tmpfs", 0, "size=64k") != 0) {
    return std::string("no mounts allowed here (") + std::strerror(errno) +
           "): mounting a drive needs CAP_SYS_ADMIN";
  }
  ::umount2(trial.c_str(), MNT_DETACH);
  return "";
}

bool kind_has_image(DriveKind kind) {
  return kind == DriveKind::kExfat || kind == DriveKind::kExfatOwnerOnly ||
         kind == DriveKind::kFat32 || kind == DriveKind::kNtfs;
}

}  // namespace

std::string drive_kind_name(DriveKind kind) {
  switch (kind) {
    case DriveKind::kOrdinaryFolder:
      return "OrdinaryFolder";
    case DriveKind::kExfat:
      return "Exfat";
    case DriveKind::kExfatOwnerOnly:
      return "ExfatOwnerOnlyMasks";
    case DriveKind::kFat32:
      return "Fat32";
    case DriveKind::kNtfs:
      return "Ntfs";
    case DriveKind::kBindfsModes0755:
      return "BindfsModes0755";
    case DriveKind::kBindfsModes0777:
      return "BindfsModes0777";
    case DriveKind::kBindfsModesKept:
      return "BindfsModesKept";
  }
  return "Unknown";
}

bool MountedDrive::mounted() const {
  struct stat root {
  }, parent{};
  return ::stat(root_.c_str(), &root) == 0 && ::stat(root_.parent_path().c_str(), &parent) == 0 &&
         root.st_dev != parent.st_dev;
}

MountedDrive::~MountedDrive() {
  if (mounted() && ::umount2(root_.c_str(), 0) != 0 && errno == EBUSY) {
    // Something still holds a file on it: it goes from the folder tree now,
    // and for good at the last close.
    ::umount2(root_.c_str(), MNT_DETACH);
  }
  // The driver (its command line names the mount point) ends once unmounted;
  // the loop device is free from then on.
  const std::string mount_point = root_.string();
  if (!wait_until([&] { return processes_mentioning(mount_point).empty(); })) {
    for (pid_t driver : processes_mentioning(mount_point)) ::kill(driver, SIGKILL);
  }
  if (!loop_device_.empty()) {
    std::string ignored;
    run_step({"losetup", "mount", {"-d", loop_device_}}, root_.parent_path() / "losetup-detach.log",
             &ignored);
  }
}

DriveMount mount_drive(DriveKind kind, const fs::path& work) {
  DriveMount result;
  const fs::path root = work / "drive";
  fs::create_directories(root);
  if (kind == DriveKind::kOrdinaryFolder) {
    result.drive = std::make_unique<MountedDrive>(root, "");
    return result;
  }
  if (std::string missing = fuse_missing(work); !missing.empty()) {
    result.skip_reason = missing;
    return result;
  }
  const fs::path image = work / "drive.img";
  const fs::path log = work / "mount.log";
  if (kind_has_image(kind) && !(result.error = make_image(image)).empty()) return result;
  std::vector<Step> steps;
  std::string loop_device;
  switch (kind) {
    case DriveKind::kExfat:
    case DriveKind::kExfatOwnerOnly: {
      if (!fs::exists("/dev/loop-control")) {
        result.skip_reason = "no loop devices here (/dev/loop-control is missing)";
        return result;
      }
      result.error = run_step({"mkfs.exfat", "exfatprogs", {image.string()}}, log);
      if (!result.error.empty()) return result;
      std::string attached;
      if (std::string error =
              run_step({"losetup", "mount", {"-f", "--show", image.string()}}, log, &attached);
          !error.empty()) {
        result.skip_reason = "no loop device to be had here: " + error;
        return result;
      }
      loop_device = attached.substr(0, attached.find('\n'));
      std::vector<std::string> args;
      if (kind == DriveKind::kExfatOwnerOnly) args = {"-o", "dmask=077,fmask=077"};
      args.insert(args.end(), {loop_device, root.string()});
      steps.push_back({"mount.exfat-fuse", "exfat-fuse", args});
      break;
    }
    case DriveKind::kFat32:
      steps.push_back({"mkfs.fat", "dosfstools", {"-F", "32", image.string()}});
      steps.push_back({"fusefat", "fusefat", {"-o", "rw+", image.string(), root.string()}});
      break;
    case DriveKind::kNtfs:
      steps.push_back({"mkntfs", "ntfs-3g", {"-F", "-Q", image.string()}});
      steps.push_back({"ntfs-3g", "ntfs-3g", {image.string(), root.string()}});
      break;
    case DriveKind::kBindfsModes0755:
    case DriveKind::kBindfsModes0777:
    case DriveKind::kBindfsModesKept: {
      const fs::path source = work / "source";
      fs::create_directories(source);
      std::vector<std::string> args = {source.string(), root.string()};
      if (kind != DriveKind::kBindfsModesKept) {
        const std::string perms = kind == DriveKind::kBindfsModes0755 ? "0755" : "a+rwx";
        args.insert(args.begin(), {"--perms=" + perms, "--chmod-ignore"});
      }
      steps.push_back({"bindfs", "bindfs", args});
      break;
    }
    case DriveKind::kOrdinaryFolder:
      break;
  }
  // From here on the drive is owned, so that whatever was set up is undone.
  result.drive = std::make_unique<MountedDrive>(root, loop_device);
  for (const Step& step : steps) {
    if (!result.error.empty()) break;
    result.error = run_step(step, log);
  }
  if (result.error.empty() && !result.drive->mounted()) {
    result.error = "nothing is mounted at " + root.string() + ": " + read_file(log);
  }
  return result;
}

std::vector<std::string> hidden_entries(const fs::path& dir) {
  std::vector<std::string> hidden;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) hidden.push_back(name);
    std::error_code inner_error;
    if (!entry.is_directory(inner_error)) continue;
    for (const auto& inner : fs::directory_iterator(entry.path(), inner_error)) {
      const std::string inner_name = inner.path().filename().string();
      if (inner_name.starts_with(".")) hidden.push_back(name + "/" + inner_name);
    }
  }
  std::sort(hidden.begin(), hidden.end());
  return hidden;
}

std::vector<std::string> hidden_entries_once_closed(const fs::path& dir) {
  // Done waiting once nothing is hidden, or something other than a closing file.
  wait_until([&] {
    const auto hidden = hidden_entries(dir);
    return !std::all_of(hidden.begin(), hidden.end(), [](const std::string& path) {
      return fs::path(path).filename().string().starts_with(".fuse_hidden");
    }) || hidden.empty();
  });
  return hidden_entries(dir);
}

}  // namespace zarvel::testing
