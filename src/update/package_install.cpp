#include "update/package_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "update/bundle.h"

namespace zarvel::update {
namespace fs = std::filesystem;

namespace {

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

Error refused(std::string_view entry, std::string_view why) {
  return fail("the update package is unsafe: entry \"" + utf8_lossy(entry) + "\" " +
              std::string(why));
}

// The entry's path as clean components: no empty parts, no ".", never "..",
// never absolute. Nothing when it is not such a path.
std::optional<std::vector<std::string>> clean_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Whether a symbolic link at `link` (components below the top folder) with
// `target` stays inside the bundle once resolved.
bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Depth below the top folder of the folder that holds the link.
  std::vector<std::string> where(link.begin() + 1, link.end() - 1);
  for (size_t start = 0; start <= target.size();) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (where.empty()) return false;
      where.pop_back();
    } else if (!part.empty() && part != ".") {
      where.emplace_back(part);
    }
    start = end + 1;
  }
  return true;
}

std::string joined(const fs::path& base, const std::vector<std::string>& parts) {
  fs::path path = base;
  for (const auto& part : parts) path /= part;
  return path.string();
}

}  // namespace

Result<fs::path> extract_package(int package_fd, const fs::path& into) {
  std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) return fail("cannot unpack the update package: out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  // Entry names are checked below and then made absolute under `into`, so
  // libarchive's own absolute-path refusal cannot be used; its ".." and
  // link checks stay on as a second line.
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                        ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  // The bytes unpacked are the bytes whose signature was checked: the same
  // open file, never the package's name again.
  if (::lseek(package_fd, 0, SEEK_SET) != 0) {
    return fail("cannot unpack the update package: " + system_error_text(errno));
  }
  if (archive_read_open_fd(reader.get(), package_fd, 1 << 16) != ARCHIVE_OK) {
    return fail("cannot unpack the update package: " +
                std::string(archive_error_string(reader.get()) ? archive_error_string(reader.get())
                                                               : "unreadable"));
  }
  auto read_error = [&](archive* a) {
    const char* text = archive_error_string(a);
    return fail("cannot unpack the update package: " + std::string(text ? text : "read error"));
  };

  std::optional<std::string> top;
  archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return read_error(reader.get());
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = clean_components(name);
    if (!parts) return refused(name, "leaves the bundle (absolute path or \"..\")");
    if (!top) top = (*parts)[0];
    if ((*parts)[0] != *top) return refused(name, "is outside the bundle's one top folder");

    mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink != nullptr) {
      auto target = clean_components(hardlink);
      if (!target || (*target)[0] != *top) return refused(name, "links outside the bundle");
      archive_entry_set_hardlink(entry, joined(into, *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*parts, target)) {
        return refused(name, "links outside the bundle");
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return refused(name, "is a device, FIFO or socket");
    }
    // Never set-user-id, set-group-id or sticky bits from a download, and
    // nothing another user could write to (settle_tree catches the folders
    // libarchive makes on its own).
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_pathname(entry, joined(into, *parts).c_str());

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return read_error(writer.get());
    if (archive_entry_size(entry) > 0 && hardlink == nullptr) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int read = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read < ARCHIVE_WARN) return read_error(reader.get());
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
          return read_error(writer.get());
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return read_error(writer.get());
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return read_error(writer.get());
  if (!top) return fail("the update package is empty");
  fs::path bundle = into / *top;
  if (!is_bundle(bundle)) {
    return fail("the update package does not hold an application bundle (" +
                std::string(kBundleMarker) + " and " + std::string(kBundleExecutable) + ")");
  }
  return bundle;
}

}  // namespace zarvel::update
