// One clip's encoding: the batch's H.264 encoder, one ffmpeg run with its
// progress reading, error collection, hardware-decode watch and cancel, and
// the ladder of attempts (hardware decoding, software decoding, libx264).
//
// Runs execute on the calling worker's thread; each run adds one thread that
// drains ffmpeg's standard error, joined before the run returns. A run takes
// the progress mutex only to store one speed or one percentage (and calls the
// job's on_progress inside that lock).
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "export/batch_progress.h"
#include "export/export_request.h"
#include "filters/fps_plan.h"
#include "model/video_item.h"

namespace zarvel {

enum class VideoEncoder {
  kVideoToolbox,  // h264_videotoolbox, the macOS hardware encoder
  kX264,          // libx264, software
};

// "GPU Apple (VideoToolbox)" or "CPU otimizada (x264)".
const char* encoder_label(VideoEncoder encoder);

// Arguments that request hardware decoding with this encoder (none for x264).
std::vector<std::string> hwaccel_args(VideoEncoder encoder);

// "-c:v" and the encoder's quality settings for a size profile; x264 takes
// its 60 fps bit rates when the plan's fps is 31 or more.
std::vector<std::string> encoder_args(VideoEncoder encoder, FileSizeMode size_mode,
                                      const FpsPlan& plan);

// Called with the progress locked, after each stored file percentage.
using ProgressCallback = std::function<void(SharedProgress&)>;

// What one clip's encoding needs; built once per clip, borrowed by every
// attempt of the ladder.
struct EncodeJob {
  std::string ffmpeg;           // program to run
  VideoItem item;               // durationSec drives the percentage
  std::filesystem::path input;  // the clip's file (source_path.h), not the item's path text
  std::string vf;               // the clip's filter chain
  FpsPlan plan;
  // The temporary file, created and opened for writing by the batch. ffmpeg
  // is handed this very file and writes into it: never a path that a link
  // planted in the destination folder could send elsewhere.
  int output_fd = -1;
  // The clip's export name ("zarvel000003.mp4"), which the user knows it by:
  // failure texts show it where ffmpeg names the handed file's path. Empty
  // leaves them as ffmpeg wrote them.
  std::string output_name;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<GuardedProgress> progress;
  unsigned filter_threads = 2;
  std::size_t file_index = 0;    // entry in file_percents
  std::size_t worker_index = 0;  // entry in worker_speeds
  ProgressCallback on_progress;  // may be empty
  FileSizeMode size_mode = FileSizeMode::kMedium;
};

// The failure text of a run that saw the batch's cancel flag; it never
// reaches the user.
inline constexpr std::string_view kCancelledText = "cancelled";

// The full ffmpeg argument list of one run. The output is the handed file
// (handed_fd_path()), so its format is named ("-f" "mp4"): there is no file
// name to tell it.
std::vector<std::string> encode_args(const EncodeJob& job, VideoEncoder encoder, bool hw_decode);

// Runs ffmpeg once and blocks until it has ended. Success means it exited
// with 0, wrote into output_fd's file and the error output reports no failure
// to write it; failures are the Portuguese texts of the
// export ("cancelled" for a cancel). Starts nothing when the batch is already
// cancelled; kills ffmpeg once it sees the cancel flag, which it looks at on
// every progress line and at least every 100 ms while ffmpeg is silent; kills
// it on a failed hardware decode (seen on a progress line) when `hw_decode`
// is set.
Result<void> run_ffmpeg_encode(const EncodeJob& job, VideoEncoder encoder, bool hw_decode);

// The ladder: hardware decoding when the encoder has it, then software
// decoding, then libx264; any failure moves down unless the batch was
// cancelled. Each retry starts from the emptied output file (the same file:
// its name is never given up); after a failure the caller removes it.
Result<void> encode_with_fallbacks(const EncodeJob& job, VideoEncoder encoder);

// ---- The pieces of a run, for tests -----------------------------------------

// True when the text (ASCII letters folded) holds a hardware-decode marker.
bool is_hw_decode_error(std::string_view text);

// True when the text reports that ffmpeg could not finish writing its output
// ("Error writing trailer of", "Error closing file"), which ffmpeg 5 does not
// reflect in its exit status.
bool is_output_write_error(std::string_view text);

// The last part of ffmpeg's error output: appended piece by piece; whenever
// it passes 6000 bytes, only its last 3000 bytes (from a character boundary)
// are kept.
class ErrorTail {
 public:
  void append(std::string_view piece);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Drains ffmpeg's standard error until it closes, piece by piece (each up to
// and including a "\n"), invalid UTF-8 replaced; sets `hw_failed` when a
// hardware-decoding run prints a marker. Returns the tail.
std::string collect_stderr(UniqueFd err, bool hw_decode, std::atomic<bool>& hw_failed);

// True for ffmpeg's "Last message repeated N times" line (blanks around it
// allowed).
bool is_repeat_notice(std::string_view line);

// The failure text for a run that did not succeed, from its error tail:
// "erro durante a codificação (<first 160 characters of the last non-empty
// line>)", or without the parenthesis when there is no such line. Repeat
// notices are passed over, so the line they repeat is shown; a notice counts
// only when the tail holds no other line.
std::string encode_failure_text(std::string_view tail);

// The value of a "speed=" line ("1.23x", "2.5xx"): positive and finite only.
std::optional<double> parse_speed(std::string_view value);

// The clip's percentage for an "out_time_us=" value and the output's
// duration: 50 when the duration is 0.05 s or less, else clamped to 0..99.5.
std::optional<float> out_time_percent(std::string_view value, double output_duration_sec);

}  // namespace zarvel
