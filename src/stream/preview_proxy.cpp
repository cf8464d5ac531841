/*
 * Finds or makes the light preview copy of a registered video and registers it for serving. The
 * copy is named after a hash of the source's path, size and modification time, so a changed source
 * gets a new file, and an existing copy of that name is reused. Otherwise ffmpeg writes the copy
 * through PreviewCopyRuns into a partial file, which is renamed only on success.
 */
#include "stream/preview_proxy.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/text.h"
#include "media/tools.h"
#include "stream/media_server.h"

namespace zarvel {
namespace {

// 64-bit FNV-1a from the standard offset basis and prime: each byte is XORed in, and then the hash
// is multiplied by the prime.
class Fnv1a64 {
 public:
  void add(std::string_view bytes) {
    for (unsigned char c : bytes) {
      hash_ ^= c;
      hash_ *= 1099511628211ULL;
    }
  }
  // Integers go in as eight bytes, lowest first, so keys do not depend on byte order; the value 1
  // adds 01 and then seven 00 bytes.
  void add(std::uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    add(std::string_view(bytes, sizeof bytes));
  }
  // A missing value adds only 00, and a present one adds 01 and then its eight bytes, so a missing
  // value never hashes like zero.
  void add(const std::optional<std::uint64_t>& value) {
    add(std::string_view(value ? "\x01" : "\x00", 1));
    if (value) add(*value);
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 14695981039346656037ULL;
};

// A finished copy from an earlier call or run. Even in our own folder only a
// regular file of this user counts: anything else (a link, say) is never
// served, and the new copy replaces it.
bool is_own_regular_file(const std::filesystem::path& path) {
  struct stat existing {};
  return ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
         existing.st_uid == ::geteuid();
}

// A folder of this user's that nobody else can enter or change.
bool is_private_folder(const std::filesystem::path& path) {
  struct stat info {};
  // lstat refuses a link named like the folder instead of following it.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return false;
  }
  // Ours and not a link: made by an earlier run with other modes at most.
  return (info.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

std::filesystem::path system_temp_dir() {
  std::error_code error;
  auto dir = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : dir;
}

}  // namespace

Result<std::filesystem::path> PreviewFolders::folder_in(const std::filesystem::path& temp_dir) {
  const std::filesystem::path named = temp_dir / ("zarvel-preview-" + std::to_string(::geteuid()));
  // EEXIST is accepted here; is_private_folder then decides whether the existing entry may be
  // used.
  if (::mkdir(named.c_str(), 0700) == 0 || errno == EEXIST) {
    if (is_private_folder(named)) return named;
  }
  std::lock_guard guard(lock_);
  if (auto found = fallbacks_.find(temp_dir); found != fallbacks_.end()) {
    if (is_private_folder(found->second)) return found->second;
  }
  std::string pattern = (named.string() + "-XXXXXX");
  // mkdtemp fills in the six X's and creates the folder with mode 0700, under a name that is not
  // already taken.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(system_error_text(errno));
  fallbacks_[temp_dir] = pattern;
  return std::filesystem::path(pattern);
}

SourceState read_source_state(const std::filesystem::path& source) {
  struct stat status {};
  if (::stat(source.c_str(), &status) != 0) return {};
  SourceState state;
  state.size_bytes = static_cast<std::uint64_t>(status.st_size);
#ifdef __APPLE__
  const auto seconds = status.st_mtimespec.tv_sec;
#else
  const auto seconds = status.st_mtim.tv_sec;
#endif
  // A time before 1970 stays missing rather than wrapping to a huge unsigned value.
  if (seconds >= 0) state.modified_seconds = static_cast<std::uint64_t>(seconds);
  return state;
}

std::uint64_t preview_copy_key(const std::filesystem::path& source, const SourceState& state) {
  Fnv1a64 hash;
  const std::string& bytes = source.native();
  // Putting the length before the bytes keeps the path's end from running into the size that
  // follows it.
  hash.add(static_cast<std::uint64_t>(bytes.size()));
  hash.add(bytes);
  hash.add(state.size_bytes);
  hash.add(state.modified_seconds);
  return hash.value();
}

std::string preview_copy_file_name(std::string_view media_id, std::uint64_t key) {
  char hex[17];
  // Sixteen zero-padded hex digits: a key of 255 gives 00000000000000ff.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(key));
  std::string name = "zarvel_preview_";
  name += media_id;
  name += "_";
  name += hex;
  name += ".mp4";
  return name;
}

std::vector<std::string> preview_copy_arguments(const std::filesystem::path& source,
                                                const std::filesystem::path& output) {
  // Takes the first 45 seconds at 30 fps. The shorter side is capped at 720 and the other is kept
  // in proportion and even, so 1920x1080 becomes 1280x720 and 1080x1920 becomes 720x1280; smaller
  // videos keep their size.
  return {"-y",
          "-hide_banner",
          "-loglevel",
          "error",
          "-i",
          source.string(),
          "-t",
          "45",
          "-vf",
          "scale=w='if(gte(iw,ih),-2,min(720,iw))':h='if(gte(iw,ih),min(720,ih),-2)',fps=30,"
          "format=yuv420p",
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-crf",
          "24",
          "-c:a",
          "aac",
          "-b:a",
          "96k",
          "-movflags",
          "+faststart",
          output.string()};
}

Result<std::string> MediaServer::create_preview_proxy(const std::string& media_id,
                                                      const PreviewProxyOptions& options) {
  std::optional<std::filesystem::path> source = registry_->find(media_id);
  if (!source) return fail("Vídeo não encontrado.");
  const std::string copy_id = media_id + "_proxy";

  auto dir =
      preview_folders_->folder_in(options.temp_dir.empty() ? system_temp_dir() : options.temp_dir);
  if (!dir) return fail("Erro ao gerar prévia leve: " + dir.error());
  const std::uint64_t key = preview_copy_key(*source, read_source_state(*source));
  const std::filesystem::path copy = *dir / preview_copy_file_name(media_id, key);

  if (!is_own_regular_file(copy)) {
    const std::string ffmpeg = options.ffmpeg.empty() ? find_binary("ffmpeg") : options.ffmpeg;
    // Returning on any failure below drops the run, which ends ffmpeg if it still runs and removes
    // its partial file.
    auto run = copy_runs_->start(*dir, copy.filename().string(), ffmpeg,
                                 [&](const std::filesystem::path& partial) {
                                   return preview_copy_arguments(*source, partial);
                                 });
    if (!run) return fail("Erro ao gerar prévia leve: " + run.error());
    auto status = run->wait();
    if (!status) return fail("Erro ao gerar prévia leve: " + status.error());
    // A failed exit, a failed move or end_all having run all leave the copy's name untaken.
    if (!status->success() || !run->move_to(copy)) {
      return fail("Não foi possível gerar a prévia compatível deste vídeo.");
    }
  }
  return register_media(copy_id, copy);
}

void MediaServer::end_preview_copies() {
  copy_runs_->end_all();
}

}  // namespace zarvel
