#include "export/encode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <thread>

#include "common/process.h"
#include "common/text.h"
#include "model/slow_rules.h"

namespace zarvel {
namespace {

constexpr std::array<std::string_view, 14> kHwDecodeMarkers = {
    "hardware accelerator failed",
    "error submitting packet to decoder",
    "decode error rate",
    "no frame decoded",
    "decoding error",
    "error while decoding",
    "failed to decode",
    "no decoder surfaces left",
    "failed setup for format",
    "hwaccel initialisation returned error",
    "hwaccel initialization returned error",
    "error creating a cuda",
    "cuda_error",
    "device creation failed",
};

// ffmpeg exits with 0 when only the trailer or the closing of its output
// fails (a disk that fills up at the very end), leaving a truncated file.
constexpr std::array<std::string_view, 2> kOutputWriteMarkers = {
    "error writing trailer of",
    "error closing file",
};

constexpr std::string_view kHwDecodeFailedText = "a decodificação por hardware falhou";
constexpr std::string_view kEncodeFailedText = "erro durante a codificação";
constexpr std::size_t kTailLimit = 6000;
constexpr std::size_t kTailKeep = 3000;
constexpr std::size_t kMessageCharacters = 160;
constexpr std::size_t kReadBuffer = 8192;
// How long a run waits on a silent ffmpeg before it looks at the batch's
// cancel flag again.
constexpr int kCancelLookMs = 100;
// A "line" without a newline is cut into pieces of this size, so a child that
// never ends its lines cannot make the collector hold unbounded text.
constexpr std::size_t kLongestPiece = 65536;

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The first `count` characters of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation_byte(text[i])) continue;
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The batch made the file before the run, so it always exists: a run that
// exited with 0 and left it empty encoded nothing.
bool has_output(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_size > 0;
}

// What a failed attempt left, so the next attempt starts from nothing.
void empty_output(int fd) {
  while (::ftruncate(fd, 0) != 0 && errno == EINTR) {
  }
}

// ffmpeg knows its output only by the handed file's path; the user knows it
// by its export name.
std::string with_output_name(std::string text, const std::string& output_name) {
  if (output_name.empty()) return text;
  const std::string_view path = handed_fd_path();
  for (auto at = text.find(path); at != std::string::npos;
       at = text.find(path, at + output_name.size())) {
    text.replace(at, path.size(), output_name);
  }
  return text;
}

bool is_cancelled(const EncodeJob& job) {
  return job.cancel && job.cancel->load();
}

// Handles one progress line of ffmpeg's "-progress" output.
void read_progress_line(const EncodeJob& job, std::string_view line, double output_duration) {
  if (line.size() >= 6 && starts_with(line, "speed=")) {
    auto speed = parse_speed(line.substr(6));
    if (speed && job.progress) {
      std::lock_guard lock(job.progress->mutex);
      auto& speeds = job.progress->state.worker_speeds;
      if (job.worker_index < speeds.size()) speeds[job.worker_index] = *speed;
    }
  } else if (line.size() >= 12 && starts_with(line, "out_time_us=")) {
    auto percent = out_time_percent(line.substr(12), output_duration);
    if (percent && job.progress) {
      std::lock_guard lock(job.progress->mutex);
      auto& percents = job.progress->state.file_percents;
      if (job.file_index < percents.size()) percents[job.file_index] = *percent;
      if (job.on_progress) job.on_progress(job.progress->state);
    }
  }
}

}  // namespace

const char* encoder_label(VideoEncoder encoder) {
  return encoder == VideoEncoder::kVideoToolbox ? "GPU Apple (VideoToolbox)"
                                                : "CPU otimizada (x264)";
}

std::vector<std::string> hwaccel_args(VideoEncoder encoder) {
  if (encoder == VideoEncoder::kVideoToolbox) return {"-hwaccel", "videotoolbox"};
  return {};
}

std::vector<std::string> encoder_args(VideoEncoder encoder, FileSizeMode size_mode,
                                      const FpsPlan& plan) {
  const auto mode = static_cast<std::size_t>(size_mode);
  if (encoder == VideoEncoder::kVideoToolbox) {
    constexpr std::array<const char*, 3> kQuality = {"52", "64", "76"};
    return {
        "-c:v", "h264_videotoolbox", "-q:v", kQuality[mode], "-profile:v", "high",      "-realtime",
        "0",    "-power_efficient",  "0",    "-spatial_aq",  "1",          "-allow_sw", "0"};
  }
  constexpr std::array<const char*, 3> kCrf = {"27", "22", "18"};
  constexpr std::array<std::array<const char*, 2>, 3> kMaxRate = {
      {{"4.5M", "7M"}, {"8M", "12M"}, {"16M", "24M"}}};
  constexpr std::array<std::array<const char*, 2>, 3> kBufSize = {
      {{"9M", "14M"}, {"16M", "24M"}, {"32M", "48M"}}};
  const std::size_t rate = plan.fps >= 31 ? 1 : 0;
  return {"-c:v",     "libx264",           "-preset",  "fast",
          "-crf",     kCrf[mode],          "-maxrate", kMaxRate[mode][rate],
          "-bufsize", kBufSize[mode][rate]};
}

std::vector<std::string> encode_args(const EncodeJob& job, VideoEncoder encoder, bool hw_decode) {
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error"};
  if (hw_decode) {
    auto hw = hwaccel_args(encoder);
    args.insert(args.end(), hw.begin(), hw.end());
  }
  args.insert(args.end(), {"-i", job.input.native(), "-filter_threads",
                           std::to_string(job.filter_threads), "-vf", job.vf});
  auto codec = encoder_args(encoder, job.size_mode, job.plan);
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back("-an");
  if (job.plan.slow) args.insert(args.end(), {"-metadata", "comment=" + std::string(kExportMark)});
  args.insert(args.end(), {"-movflags", "+faststart", "-progress", "pipe:1", "-nostats", "-f",
                           "mp4", handed_fd_path()});
  return args;
}

bool is_hw_decode_error(std::string_view text) {
  const std::string folded = ascii_lower(text);
  return std::any_of(
      kHwDecodeMarkers.begin(), kHwDecodeMarkers.end(),
      [&](std::string_view marker) { return folded.find(marker) != std::string::npos; });
}

bool is_output_write_error(std::string_view text) {
  const std::string folded = ascii_lower(text);
  return std::any_of(
      kOutputWriteMarkers.begin(), kOutputWriteMarkers.end(),
      [&](std::string_view marker) { return folded.find(marker) != std::string::npos; });
}

void ErrorTail::append(std::string_view piece) {
  text_.append(piece);
  if (text_.size() <= kTailLimit) return;
  std::size_t start = text_.size() - kTailKeep;
  while (start < text_.size() && is_continuation_byte(text_[start])) ++start;
  text_.erase(0, start);
}

std::string collect_stderr(UniqueFd err, bool hw_decode, std::atomic<bool>& hw_failed) {
  ErrorTail tail;
  std::string pending;
  auto take_piece = [&](std::string_view piece) {
    std::string text = utf8_lossy(piece);
    if (hw_decode && is_hw_decode_error(text)) hw_failed.store(true);
    tail.append(text);
  };
  char buffer[kReadBuffer];
  while (true) {
    ssize_t got = ::read(err.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of stream, or a read error, which ends the reading
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      take_piece(std::string_view(pending).substr(start, nl + 1 - start));
    }
    pending.erase(0, start);
    if (pending.size() >= kLongestPiece) {
      take_piece(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) take_piece(pending);
  return tail.text();
}

bool is_repeat_notice(std::string_view line) {
  return trim_space(line).starts_with("Last message repeated ");
}

std::string encode_failure_text(std::string_view tail) {
  // ffmpeg folds identical messages into "Last message repeated N times",
  // which says nothing on its own: the message it repeats is the one to show.
  // A notice is kept only when nothing else is left in the tail.
  std::string_view last;
  std::string_view last_notice;
  for (std::size_t start = 0; start <= tail.size();) {
    const std::size_t newline = tail.find('\n', start);
    std::string_view line = tail.substr(
        start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_space(line);
    if (is_repeat_notice(line)) {
      last_notice = line;
    } else if (!line.empty()) {
      last = line;
    }
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
  if (last.empty()) last = last_notice;
  if (last.empty()) return std::string(kEncodeFailedText);
  return std::string(kEncodeFailedText) + " (" +
         std::string(first_characters(last, kMessageCharacters)) + ")";
}

std::optional<double> parse_speed(std::string_view value) {
  value = trim_space(value);
  while (!value.empty() && value.back() == 'x') value.remove_suffix(1);
  auto speed = parse_decimal(trim_space(value));
  if (!speed || !(*speed > 0.0) || !std::isfinite(*speed)) return std::nullopt;
  return speed;
}

std::optional<float> out_time_percent(std::string_view value, double output_duration_sec) {
  auto micros = parse_decimal(trim_space(value));
  if (!micros || std::isnan(*micros)) return std::nullopt;
  if (output_duration_sec <= 0.05) return 50.0f;
  double percent = *micros / 1'000'000.0 / output_duration_sec * 100.0;
  return static_cast<float>(std::clamp(percent, 0.0, 99.5));
}

Result<void> run_ffmpeg_encode(const EncodeJob& job, VideoEncoder encoder, bool hw_decode) {
  // A batch cancelled while this clip was being prepared starts nothing.
  if (is_cancelled(job)) return fail(std::string(kCancelledText));
  auto child =
      ChildProcess::spawn_piped(job.ffmpeg, encode_args(job, encoder, hw_decode), job.output_fd);
  if (!child) return fail("falha ao iniciar FFmpeg (" + child.error() + ")");

  std::atomic<bool> hw_failed{false};
  std::string tail;
  std::thread collector;
  try {
    collector = std::thread([&tail, &hw_failed, hw_decode, err = child->take_stderr()]() mutable {
      tail = collect_stderr(std::move(err), hw_decode, hw_failed);
    });
  } catch (const std::system_error& error) {
    // Without the collector nobody drains standard error: do not run blind.
    child->kill();
    (void)child->wait();
    return fail("falha ao iniciar FFmpeg (" + system_error_text(error.code().value()) + ")");
  }
  // The collector ends by itself once ffmpeg has gone and its error pipe has
  // closed; every way out of this run joins it first.
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{collector};

  const double output_duration = job.item.duration_sec * (job.plan.slow ? 2.0 : 1.0);
  auto stop = [&](std::string_view why) -> Result<void> {
    child->kill();
    (void)child->wait();
    return fail(std::string(why));
  };

  LineReader reader(child->stdout_fd());
  std::string line;
  while (true) {
    const LineReader::Wait got = reader.next_within(line, kCancelLookMs);
    if (got == LineReader::Wait::kEnd) break;
    // Also while ffmpeg prints nothing: opening the input and the first
    // frames can take seconds on a busy machine.
    if (is_cancelled(job)) return stop(kCancelledText);
    if (got == LineReader::Wait::kNothingYet) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) continue;
    if (hw_decode && hw_failed.load()) return stop(kHwDecodeFailedText);
    read_progress_line(job, line, output_duration);
  }

  auto status = child->wait();
  if (!status) {
    child->kill();  // so that its error pipe closes and the collector can end
    return fail("erro ao aguardar FFmpeg (" + status.error() + ")");
  }
  if (is_cancelled(job)) return fail(std::string(kCancelledText));
  collector.join();
  if (hw_decode && hw_failed.load()) return fail(std::string(kHwDecodeFailedText));
  if (status->success() && has_output(job.output_fd) && !is_output_write_error(tail)) return {};
  return fail(encode_failure_text(with_output_name(std::move(tail), job.output_name)));
}

Result<void> encode_with_fallbacks(const EncodeJob& job, VideoEncoder encoder) {
  const bool hw = !hwaccel_args(encoder).empty();
  Result<void> result = run_ffmpeg_encode(job, encoder, hw);
  if (hw && !result && !is_cancelled(job)) {
    empty_output(job.output_fd);
    result = run_ffmpeg_encode(job, encoder, false);
  }
  if (encoder != VideoEncoder::kX264 && !result && !is_cancelled(job)) {
    empty_output(job.output_fd);
    result = run_ffmpeg_encode(job, VideoEncoder::kX264, false);
  }
  return result;
}

}  // namespace zarvel
