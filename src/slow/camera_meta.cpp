/*
 * Finds the camera metadata file beside a clip and reads its frame rates and recording mode by
 * plain text search. read_camera_file picks the file from the clip's stem and checks it with stat.
 * read_limited then reopens it without blocking and checks type and size again on the open
 * descriptor. tag_of finds an element's opening tag, attr takes one quoted value from it,
 * parse_fps reads that value as a rate, and camera_slow_note weighs these against the probed rate.
 */
#include "slow/camera_meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "common/path_name.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "slow/slow_motion.h"

namespace zarvel {
namespace {

// Length of the UTF-8 character starting at `i` (1 for a stray byte).
size_t char_length(std::string_view text, size_t i) {
  auto lead = static_cast<unsigned char>(text[i]);
  // The length comes from the UTF-8 lead byte: bytes from 0xC0, 0xE0 and 0xF0 start two, three and
  // four bytes, and any other byte counts as one; the min keeps a truncated last character inside
  // the text.
  size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(n, text.size() - i);
}

// stat follows symbolic links, so a link to a regular file passes.
bool is_regular_file_followed(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> read_limited(const std::filesystem::path& path) {
  // Non-blocking: a FIFO swapped in after the type check must not hang us.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  // Checked again on the descriptor itself, because the path may now name another object than the
  // one stat saw.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > kCameraFileMaxBytes) {
    return std::nullopt;
  }
  // The size can change between the check and the read: stop one byte past
  // the limit so a grown file is noticed without reading it all.
  std::string bytes(kCameraFileMaxBytes + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // More than the limit means the file grew after fstat.
  if (got > kCameraFileMaxBytes) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

}  // namespace

std::optional<std::string_view> tag_of(std::string_view text, std::string_view name) {
  std::string opening(1, '<');
  opening.append(name);
  size_t from = 0;
  while (true) {
    size_t at = text.find(opening, from);
    if (at == std::string_view::npos) return std::nullopt;
    size_t next = at + opening.size();
    if (next >= text.size()) return std::nullopt;
    // The whole character after the name decides: "/", ">" or a blank ends the name, while the "I"
    // of "<VideoFrameInfo" means a longer name, and the search resumes after it.
    std::string_view next_char = text.substr(next, char_length(text, next));
    if (next_char == "/" || next_char == ">" || trim_space(next_char).empty()) {
      size_t close = text.find('>', at);
      if (close == std::string_view::npos) return std::nullopt;
      return text.substr(at, close - at);
    }
    from = next;
  }
}

std::optional<std::string_view> attr(std::string_view tag, std::string_view name) {
  // The leading blank stops the key from matching the end of a longer attribute name; in
  // `<VideoFrame captureFps="100p"` the value is "100p".
  std::string key(1, ' ');
  key.append(name).append("=\"");
  size_t at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + key.size();
  size_t end = tag.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return tag.substr(start, end - start);
}

std::optional<double> parse_fps(std::string_view value) {
  value = trim_space(value);
  // Every trailing p or i is dropped, in either case: " 59.94i " trims to "59.94i", then becomes
  // "59.94" and reads as 59.94.
  while (!value.empty() && std::string_view("pPiI").find(value.back()) != std::string_view::npos) {
    value.remove_suffix(1);
  }
  value = trim_space(value);
  auto fps = parse_decimal(value);
  if (!fps || !std::isfinite(*fps) || *fps <= 0 || *fps > 1000) return std::nullopt;
  return fps;
}

std::optional<std::string> read_camera_file(const std::filesystem::path& clip) {
  auto tail = split_last_component(clip);
  if (!tail) return std::nullopt;
  // The stem: the name without its last extension; a leading dot alone
  // starts no extension (".clip" stays ".clip").
  std::string stem = tail->name;
  size_t dot = stem.rfind('.');
  if (dot != std::string::npos && dot > 0) stem.resize(dot);
  if (!is_valid_utf8(stem)) return std::nullopt;

  // The upper-case name is tried first, so when both files exist the lower-case one is never read.
  std::filesystem::path file = tail->folder / (stem + "M01.XML");
  if (!is_regular_file_followed(file)) {
    file = tail->folder / (stem + "M01.xml");
    if (!is_regular_file_followed(file)) return std::nullopt;
  }
  auto text = read_limited(file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  if (text->find("<NonRealTimeMeta") == std::string::npos) return std::nullopt;
  if (text->find("<!DOCTYPE") != std::string::npos) return std::nullopt;
  if (text->find("<!ENTITY") != std::string::npos) return std::nullopt;
  return text;
}

std::optional<std::string> camera_slow_note(std::string_view text, double fps) {
  std::optional<double> capture, playback;
  if (auto frame = tag_of(text, "VideoFrame")) {
    if (auto value = attr(*frame, "captureFps")) capture = parse_fps(*value);
    if (auto value = attr(*frame, "formatFps")) playback = parse_fps(*value);
  }
  std::optional<std::string_view> mode;
  if (auto recording = tag_of(text, "RecordingMode")) mode = attr(*recording, "type");

  if (!capture && !playback && !mode) return std::nullopt;
  // Rates written for another clip (or another rendition of this one).
  if (playback && std::fabs(*playback - fps) / fps > 0.03) return std::nullopt;
  if (capture && playback) {
    // Capture more than 1% above playback means slow motion: captureFps 100 with formatFps 25
    // yields the note.
    if (*capture > *playback * 1.01) {
      return "a câmera Sony gravou a " + fmt_num(*capture) + " fps e o arquivo toca a " +
             fmt_num(*playback) + " fps (Slow & Quick)";
    }
    if (*capture < *playback * 0.99) return std::nullopt;  // quick motion
  }
  // Reached when a rate is missing or the two agree within 1%; then the recording mode alone can
  // still mark the clip as slowed.
  if (mode == std::string_view("slowAndQuickMotion")) {
    return std::string("a câmera Sony gravou em Slow & Quick Motion");
  }
  return std::nullopt;
}

}  // namespace zarvel
