/*
 * Checks the encode stage: the ffmpeg argument lists from encode_args and encoder_args, the
 * parsing of progress values, the bounded stderr tail, and the failure text drawn from that tail.
 * Most run tests drive encode_with_fallbacks or run_ffmpeg_encode against a shell-script fake, and
 * a few use real ffmpeg. make_job sets file_index and worker_index to 1, so progress lands in slot
 * 1 of the shared arrays. FakeEncodeTest creates the hidden output file first and hands its
 * descriptor to the job. It then reads back the logged arguments of each fake run.
 */
#include "export/encode.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "common/process.h"
#include "common/text.h"

#include "fake_ffmpeg.h"
#include "support/test_support.h"

namespace zarvel {
namespace {

using testing::fake_ffmpeg_runs;
using testing::TempDir;
using testing::write_fake_ffmpeg;
using Args = std::vector<std::string>;

// A job writing into `output` (open for writing, as the batch makes it).
EncodeJob make_job(const std::filesystem::path& dir, const std::string& ffmpeg,
                   const UniqueFd& output = UniqueFd()) {
  // The job only borrows the descriptor through get(), so the UniqueFd passed in keeps ownership
  // and must stay open while the job runs.
  EncodeJob job;
  job.output_fd = output.get();
  // This is the name failure texts show in place of the descriptor path, as
  // ExitZeroAfterAFailedTrailerFails checks.
  job.output_name = "zarvel000001.mp4";
  job.ffmpeg = ffmpeg;
  job.input = dir / "in.mp4";
  job.item.file_name = "in.mp4";
  // A one-second duration is the base for progress percents, so 0.5 s of output time on an
  // unslowed plan reads as 50%.
  job.item.duration_sec = 1.0;
  job.vf = "fps=30,setsar=1,format=yuv420p";
  job.cancel = std::make_shared<std::atomic<bool>>(false);
  job.progress = std::make_shared<GuardedProgress>();
  job.progress->state = SharedProgress::create(3, 2);
  // Index 1 picks slot 1 of file_percents and worker_speeds, which the progress tests read, while
  // slot 0 stays untouched.
  job.file_index = 1;
  job.worker_index = 1;
  job.filter_threads = 4;
  return job;
}

bool contains(const Args& args, const std::string& value) {
  return std::find(args.begin(), args.end(), value) != args.end();
}

TEST(EncodeArgs, HardwareRunWithHardwareDecoding) {
  EncodeJob job = make_job("/d", "ffmpeg");
  // The path with a space stays a single, unquoted element of the argument list.
  job.input = "/clips/a b.mov";
  job.size_mode = FileSizeMode::kMedium;
  job.plan = FpsPlan{30, false};
  // Hardware decoding adds -hwaccel videotoolbox before -i. The output is /proc/self/fd/3, the
  // descriptor the output file is handed under, and -f mp4 is needed because the format cannot be
  // guessed from that path.
  const Args expected = {"-y",
                         "-hide_banner",
                         "-loglevel",
                         "error",
                         "-hwaccel",
                         "videotoolbox",
                         "-i",
                         "/clips/a b.mov",
                         "-filter_threads",
                         "4",
                         "-vf",
                         "fps=30,setsar=1,format=yuv420p",
                         "-c:v",
                         "h264_videotoolbox",
                         "-q:v",
                         "64",
                         "-profile:v",
                         "high",
                         "-realtime",
                         "0",
                         "-power_efficient",
                         "0",
                         "-spatial_aq",
                         "1",
                         "-allow_sw",
                         "0",
                         "-an",
                         "-movflags",
                         "+faststart",
                         "-progress",
                         "pipe:1",
                         "-nostats",
                         "-f",
                         "mp4",
                         "/proc/self/fd/3"};
  // For VideoToolbox, the medium size mode maps to -q:v 64.
  EXPECT_EQ(encode_args(job, VideoEncoder::kVideoToolbox, true), expected);
}

TEST(EncodeArgs, SoftwareRunOfASlowedClip) {
  EncodeJob job = make_job("/d", "ffmpeg");
  job.size_mode = FileSizeMode::kLight;
  // A slowed 60 fps plan picks the 60 fps rate row (7M and 14M) and adds the slow-motion comment,
  // while -vf stays the job's own text.
  job.plan = FpsPlan{60, true};
  job.filter_threads = 2;
  const Args expected = {"-y",
                         "-hide_banner",
                         "-loglevel",
                         "error",
                         "-i",
                         "/d/in.mp4",
                         "-filter_threads",
                         "2",
                         "-vf",
                         "fps=30,setsar=1,format=yuv420p",
                         "-c:v",
                         "libx264",
                         "-preset",
                         "fast",
                         "-crf",
                         "27",
                         "-maxrate",
                         "7M",
                         "-bufsize",
                         "14M",
                         "-an",
                         "-metadata",
                         "comment=Zarvel slow-motion 50%",
                         "-movflags",
                         "+faststart",
                         "-progress",
                         "pipe:1",
                         "-nostats",
                         "-f",
                         "mp4",
                         "/proc/self/fd/3"};
  // x264 has no hardware decoding: the flag adds nothing.
  EXPECT_EQ(encode_args(job, VideoEncoder::kX264, true), expected);
  EXPECT_EQ(encode_args(job, VideoEncoder::kX264, false), expected);
}

TEST(EncodeArgs, QualityBySizeProfileAndRate) {
  struct Case {
    FileSizeMode mode;
    std::uint32_t fps;
    const char *crf, *maxrate, *bufsize;
  };
  // Each size mode fixes the CRF, and the plan's rate moves only maxrate and bufsize, with bufsize
  // twice maxrate in every row.
  const Case cases[] = {
      {FileSizeMode::kLight, 30, "27", "4.5M", "9M"},
      {FileSizeMode::kLight, 60, "27", "7M", "14M"},
      {FileSizeMode::kMedium, 30, "22", "8M", "16M"},
      {FileSizeMode::kMedium, 60, "22", "12M", "24M"},
      {FileSizeMode::kHigh, 30, "18", "16M", "32M"},
      {FileSizeMode::kHigh, 60, "18", "24M", "48M"},
  };
  for (const auto& c : cases) {
    const Args expected = {"-c:v", "libx264",  "-preset", "fast",     "-crf",
                           c.crf,  "-maxrate", c.maxrate, "-bufsize", c.bufsize};
    EXPECT_EQ(encoder_args(VideoEncoder::kX264, c.mode, FpsPlan{c.fps, false}), expected);
  }
  // VideoToolbox quality goes by mode index 0, 1 and 2. args[3] is the value after -q:v and does
  // not change with the rate, and the 14 elements are the seven flag and value pairs shown in
  // HardwareRunWithHardwareDecoding.
  const char* quality[] = {"52", "64", "76"};
  for (int mode = 0; mode < 3; ++mode) {
    for (std::uint32_t fps : {30u, 60u}) {
      auto args = encoder_args(VideoEncoder::kVideoToolbox, static_cast<FileSizeMode>(mode),
                               FpsPlan{fps, false});
      ASSERT_EQ(args.size(), 14u);
      EXPECT_EQ(args[3], quality[mode]);
    }
  }
}

TEST(ProgressValues, SpeedAndOutTime) {
  // Blanks and any run of trailing x are dropped, and then only a finite number above zero is
  // accepted, so 0x, -1x, inf, N/A, empty text and an inner blank all give nullopt.
  EXPECT_EQ(parse_speed("1.23x"), 1.23);
  EXPECT_EQ(parse_speed(" 2.5xx "), 2.5);
  EXPECT_EQ(parse_speed("2.5 x"), 2.5);  // blanks before the x go too
  EXPECT_EQ(parse_speed(" 0.75 \txx"), 0.75);
  EXPECT_EQ(parse_speed("N/A"), std::nullopt);
  EXPECT_EQ(parse_speed("0x"), std::nullopt);
  EXPECT_EQ(parse_speed("-1x"), std::nullopt);
  EXPECT_EQ(parse_speed("inf"), std::nullopt);
  EXPECT_EQ(parse_speed(""), std::nullopt);
  EXPECT_EQ(parse_speed("1 2x"), std::nullopt);

  // A slowed 10 s clip lasts 20 s.
  EXPECT_EQ(out_time_percent("5000000", 20.0), 25.0f);
  // Output time is in microseconds: 30 s of a 20 s clip would be 150%, and the percent is capped
  // at 99.5.
  EXPECT_EQ(out_time_percent("30000000", 20.0), 99.5f);
  // A negative time clamps to 0.
  EXPECT_EQ(out_time_percent("-500", 20.0), 0.0f);
  EXPECT_EQ(out_time_percent("N/A", 20.0), std::nullopt);
  // Surrounding blanks are trimmed, so 2 s of 20 s gives 10%.
  EXPECT_EQ(out_time_percent(" 2000000\t", 20.0), 10.0f);
  EXPECT_EQ(out_time_percent("+-1", 20.0), std::nullopt);
  // A leading plus and an exponent are accepted (1e6 us is 1 s, 5% of 20 s), but a sign after a
  // sign is not.
  EXPECT_EQ(out_time_percent("+1e6", 20.0), 5.0f);
  // A zero duration, or one as short as 0.05 s, yields a fixed 50 rather than a ratio.
  EXPECT_EQ(out_time_percent("123", 0.0), 50.0f);
  EXPECT_EQ(out_time_percent("123", 0.05), 50.0f);
}

TEST(HwDecodeMarkers, FoldOnlyAsciiLetters) {
  // Markers match whatever the ASCII case of the line.
  EXPECT_TRUE(is_hw_decode_error("[h264 @ 0x7f] Error while decoding stream #0:0: Invalid data"));
  EXPECT_TRUE(is_hw_decode_error("DEVICE CREATION FAILED: -12"));
  EXPECT_TRUE(is_hw_decode_error("hwaccel initialisation returned error."));
  EXPECT_TRUE(is_hw_decode_error("CUDA_ERROR_OUT_OF_MEMORY"));
  EXPECT_FALSE(is_hw_decode_error("Conversion failed!"));
  // The í here is two bytes of UTF-8, so the text never folds to "decoding" and no marker is
  // found.
  EXPECT_FALSE(is_hw_decode_error("error while decod\xC3\xADng"));
}

TEST(ErrorTail, KeepsAtMostTheLast3000BytesOnceItPasses6000) {
  ErrorTail tail;
  std::string all;
  // Seventy lines of 100 bytes make 7000 bytes, and after each append the tail holds at most 6000.
  for (int i = 0; i < 70; ++i) {
    std::string line(99, static_cast<char>('A' + i % 26));
    line += '\n';
    all += line;
    tail.append(line);
    EXPECT_LE(tail.text().size(), 6000u);
  }
  // At the 61st line the text reaches 6100 bytes and is cut to its last 3000. Nine more lines
  // bring it to 3900, the last 3900 bytes of all.
  EXPECT_EQ(tail.text(), all.substr(7000 - 3900));

  // A cut never splits a character.
  ErrorTail accented;
  // 3001 ASCII bytes plus 3000 bytes of two-byte é make 6001, just over the limit, and the kept
  // part must begin with a whole é.
  accented.append(std::string(3001, 'a'));
  std::string e_acute;
  for (int i = 0; i < 1500; ++i) e_acute += "\xC3\xA9";
  accented.append(e_acute);
  EXPECT_TRUE(accented.text().size() <= 3000u);
  EXPECT_EQ(accented.text().substr(0, 2), "\xC3\xA9");
}

TEST(EncodeFailureText, LastNonEmptyLineCutAt160Characters) {
  // With no non-blank line, only the bare message is given.
  EXPECT_EQ(encode_failure_text(""), "erro durante a codificação");
  EXPECT_EQ(encode_failure_text(" \n\r\n\t\n"), "erro durante a codificação");
  // Trailing blank lines are skipped, and the chosen line loses its indent and its \r.
  EXPECT_EQ(encode_failure_text("first\n  Conversion failed!\r\n\n  \n"),
            "erro durante a codificação (Conversion failed!)");
  std::string accented;
  // The cut counts characters, not bytes: 200 two-byte characters give the first 160, which is 320
  // bytes.
  for (int i = 0; i < 200; ++i) accented += (i % 2 ? "ç" : "é");
  std::string expected;
  for (int i = 0; i < 160; ++i) expected += (i % 2 ? "ç" : "é");
  EXPECT_EQ(encode_failure_text("x\n" + accented + "\n"),
            "erro durante a codificação (" + expected + ")");
}

TEST(EncodeFailureText, RepeatNoticesGiveWayToTheLineTheyRepeat) {
  // A "Last message repeated N times" line is passed over in favour of the line above it.
  EXPECT_EQ(encode_failure_text("[h264 @ 0x1] bad slice\n    Last message repeated 4 times\n"),
            "erro durante a codificação ([h264 @ 0x1] bad slice)");
  // Several notices in a row are all passed over, along with the blank line after them.
  EXPECT_EQ(encode_failure_text("a\nb\n  Last message repeated 1 times\r\n"
                                "Last message repeated 2 times\n\n"),
            "erro durante a codificação (b)");
  // Nothing else in the tail: the notice is all there is to say.
  EXPECT_EQ(encode_failure_text("    Last message repeated 9 times\n"),
            "erro durante a codificação (Last message repeated 9 times)");
  // Only ffmpeg's own notice is passed over.
  EXPECT_EQ(encode_failure_text("a\nLast message repeated\n"),
            "erro durante a codificação (Last message repeated)");
}

// A clip whose first frames decode and whose later samples are zeros: the
// decoder reports the same error for each, and ffmpeg ends its error output
// with a repeat notice.
TEST(EncodeFailureText, RealRunOfADamagedClipNamesTheDecodingError) {
  TempDir dir;
  const auto clip = dir / "in.mp4";
  // -g 1000 is a keyframe interval far longer than this one-second clip, so later frames depend on
  // data that the zeroing below destroys.
  testing::make_clip(clip, {.seconds = 1, .extra_output_args = {"-g", "1000"}});
  std::string bytes = testing::read_file(clip);
  const auto mdat = bytes.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  // The four bytes before the "mdat" type are the box size, read big-endian.
  std::uint32_t box_size = 0;
  for (int i = 4; i > 0; --i)
    box_size = box_size << 8 | static_cast<unsigned char>(bytes[mdat - i]);
  // The box must hold its 8-byte header plus more than 3000 payload bytes, so the first frames
  // stay intact.
  ASSERT_GT(box_size, 8u + 3000u);
  const std::size_t payload = mdat + 4;
  // Zeros run from 3000 bytes into the payload up to the box's end at mdat - 4 + box_size.
  std::fill(bytes.begin() + payload + 3000, bytes.begin() + (mdat - 4 + box_size), '\0');
  testing::write_file(clip, bytes);

  EncodeJob job = make_job(dir.path(), "ffmpeg");
  Args args = encode_args(job, VideoEncoder::kX264, false);
  args.back() = (dir / "out.mp4").string();  // no file handed here: a named one
  auto run = run_collect("ffmpeg", args);
  ASSERT_TRUE(run.ok()) << run.error();
  std::string_view err = trim_space(run->err);
  // The last stderr line is a repeat notice, which is the case encode_failure_text has to look
  // past.
  ASSERT_TRUE(trim_space(err.substr(err.rfind('\n') + 1)).starts_with("Last message repeated"))
      << run->err;
  EXPECT_EQ(encode_failure_text(run->err),
            "erro durante a codificação (Error while decoding stream #0:0: Invalid data found "
            "when processing input)")
      << run->err;
}

// Runs collect_stderr on a pipe fed with `bytes`.
std::string collect_from(const std::string& bytes, bool hw_decode, bool& flagged) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::atomic<bool> flag{false};
  std::string tail;
  // The reader has its own thread, so the writes below cannot block on a full pipe with nobody
  // draining it.
  std::thread reader([&] { tail = collect_stderr(UniqueFd(fds[0]), hw_decode, flag); });
  // Small writes, so that pieces straddle reads.
  for (std::size_t i = 0; i < bytes.size(); i += 37) {
    std::string_view part = std::string_view(bytes).substr(i, 37);
    EXPECT_EQ(::write(fds[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
  }
  ::close(fds[1]);
  reader.join();
  flagged = flag.load();
  return tail;
}

TEST(CollectStderr, TrimsReplacesInvalidBytesAndFlagsMarkersOnlyWhenHardwareDecoding) {
  std::string bytes;
  for (int i = 0; i < 70; ++i) bytes += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
  bool flagged = true;
  // The same 7000 bytes as in the ErrorTail test give the same last 3900. flagged was set true
  // beforehand to show that it is overwritten.
  EXPECT_EQ(collect_from(bytes, true, flagged), bytes.substr(7000 - 3900));
  EXPECT_FALSE(flagged);

  const std::string marker = "[h264 @ 0x1] Error while decoding stream #0:0\nbad \xFF byte";
  EXPECT_EQ(collect_from(marker, true, flagged),
            "[h264 @ 0x1] Error while decoding stream #0:0\nbad \xEF\xBF\xBD byte");
  EXPECT_TRUE(flagged);
  collect_from(marker, false, flagged);
  EXPECT_FALSE(flagged);
}

// The file the batch would have made for the clip.
UniqueFd create_output(const std::filesystem::path& path) {
  // With O_EXCL the open fails if the file already exists, and the UniqueFd then holds -1.
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
}

class FakeEncodeTest : public ::testing::Test {
 protected:
  // In the fake's body, "$side" is a folder for its own notes.
  EncodeJob job_for(const std::string& body) {
    // The fake's side folder is the test folder itself, so its notes (pid, finished) and its log
    // sit next to the output.
    return make_job(
        dir_.path(),
        write_fake_ffmpeg(dir_.path(), "side='" + dir_.path().string() + "'\n" + body).string(),
        output_);
  }
  std::vector<Args> runs() { return fake_ffmpeg_runs(dir_.path()); }
  std::string output_text() { return testing::read_file(output_path_); }
  TempDir dir_;
  // Members are initialised in declaration order: dir_, then the hidden path inside it, then the
  // file opened there. Moving them would use dir_ before it exists.
  std::filesystem::path output_path_ = dir_ / ".zarvel000001.mp4.tmp.mp4";
  UniqueFd output_ = create_output(output_path_);
};

// The fake's three rungs: hardware decoding prints a marker and keeps
// reporting progress; the hardware encoder is unknown; libx264 works.
const char* kLadderBody = R"sh(
if has_arg -hwaccel; then
  echo "[h264 @ 0x1] Error while decoding stream #0:0: Invalid data found" >&2
  i=0
  while [ $i -lt 50 ]; do echo "out_time_us=$((i * 10000))"; echo progress=continue; sleep 0.1; i=$((i + 1)); done
  touch "$side/finished"
  exit 0
fi
if has_arg h264_videotoolbox; then echo "Unknown encoder 'h264_videotoolbox'" >&2; exit 1; fi
echo "speed=1.5x"
echo "out_time_us=500000"
printf data > "$out"
)sh";

// Starting from VideoToolbox, the ladder runs hardware decoding with hardware encoding, then
// hardware encoding alone, then libx264 with software decoding. The fake fails the first two.
TEST_F(FakeEncodeTest, HardwareLadderFallsThroughToX264) {
  EncodeJob job = job_for(kLadderBody);
  auto result = encode_with_fallbacks(job, VideoEncoder::kVideoToolbox);
  ASSERT_TRUE(result.ok()) << result.error();

  auto all = runs();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(contains(all[0], "-hwaccel") && contains(all[0], "h264_videotoolbox"));
  EXPECT_FALSE(contains(all[1], "-hwaccel"));
  EXPECT_TRUE(contains(all[1], "h264_videotoolbox"));
  EXPECT_TRUE(contains(all[2], "libx264"));
  EXPECT_FALSE(contains(all[2], "-hwaccel"));
  // The hardware-decoding run was killed on a progress line after the marker.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "finished"));
  // Only the libx264 run writes "data".
  EXPECT_EQ(output_text(), "data");

  std::lock_guard lock(job.progress->mutex);
  // These come from the last run: speed 1.5x, and 0.5 s of a 1 s clip, which is 50%.
  EXPECT_EQ(job.progress->state.worker_speeds[1], 1.5);
  EXPECT_EQ(job.progress->state.file_percents[1], 50.0f);
}

TEST_F(FakeEncodeTest, MarkerSeenAfterTheEndStillFailsAHardwareDecodingRun) {
  EncodeJob job = job_for(R"sh(
echo "Error while decoding stream #0:0 (ERROR WHILE DECODING)" >&2
printf data > "$out"
exit 0)sh");
  // The marker comes before a normal exit with output written, yet on a hardware-decoding run it
  // still makes the run an error.
  auto hw = run_ffmpeg_encode(job, VideoEncoder::kVideoToolbox, true);
  ASSERT_FALSE(hw.ok());
  EXPECT_EQ(hw.error(), "a decodificação por hardware falhou");
  // The same line on a software-decoding run changes nothing.
  EXPECT_TRUE(run_ffmpeg_encode(job, VideoEncoder::kVideoToolbox, false).ok());
}

TEST_F(FakeEncodeTest, EveryRungFailingReportsTheX264Failure) {
  EncodeJob job = job_for(R"sh(
if has_arg -hwaccel; then echo "hw failed" >&2; exit 1; fi
if has_arg h264_videotoolbox; then echo "vt failed" >&2; exit 1; fi
echo "x264 failed: no space" >&2
exit 1)sh");
  auto result = encode_with_fallbacks(job, VideoEncoder::kVideoToolbox);
  ASSERT_FALSE(result.ok());
  // The reported error comes from the last rung's stderr, and the earlier rungs' texts are
  // dropped.
  EXPECT_EQ(result.error(), "erro durante a codificação (x264 failed: no space)");
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(FakeEncodeTest, X264FailureIsNotRetried) {
  EncodeJob job = job_for("exit 3");
  auto result = encode_with_fallbacks(job, VideoEncoder::kX264);
  ASSERT_FALSE(result.ok());
  // Exit code 3 with empty stderr gives the bare message, and no hardware-decoding run is tried.
  EXPECT_EQ(result.error(), "erro durante a codificação");
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_FALSE(contains(runs()[0], "-hwaccel"));
}

TEST_F(FakeEncodeTest, ExitZeroWithoutAnOutputFileFails) {
  EncodeJob job = job_for(R"sh(echo "Output file is empty, nothing was encoded" >&2; exit 0)sh");
  // Exit 0 alone is not success here: nothing reached the handed file, so the run fails with the
  // last stderr line.
  auto result = run_ffmpeg_encode(job, VideoEncoder::kX264, false);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "erro durante a codificação (Output file is empty, nothing was encoded)");
}

TEST_F(FakeEncodeTest, ExitZeroAfterAFailedTrailerFails) {
  // What ffmpeg 5 does when the disk fills up while it finishes the file.
  EncodeJob job = job_for(R"sh(
printf partial > "$out"
echo "Error writing trailer of $out: No space left on device" >&2
echo "Error closing file $out: No space left on device" >&2
exit 0)sh");
  // The stderr lines name the descriptor path through $out, and the text shows job.output_name in
  // its place. The partial bytes do not make this a success, and the last line, about closing, is
  // the one reported.
  auto result = run_ffmpeg_encode(job, VideoEncoder::kX264, false);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "erro durante a codificação (Error closing file zarvel000001.mp4: No space left on "
            "device)");
}

TEST_F(FakeEncodeTest, LongAccentedErrorLineIsCutAndTheTailIsBounded) {
  // 70 lines of noise, then one line of 200 accented characters.
  EncodeJob job = job_for(R"sh(
i=0
while [ $i -lt 70 ]; do printf '%099d\n' $i >&2; i=$((i + 1)); done
line=""
i=0
while [ $i -lt 100 ]; do line="${line}éç"; i=$((i + 1)); done
echo "  $line  " >&2
exit 1)sh");
  // Seventy lines of 100 bytes push the tail past its limit before the long line arrives. That
  // line is then trimmed and cut to 160 characters, which is 80 pairs of é and ç.
  auto result = run_ffmpeg_encode(job, VideoEncoder::kX264, false);
  ASSERT_FALSE(result.ok());
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += "éç";
  EXPECT_EQ(result.error(), "erro durante a codificação (" + expected + ")");
}

TEST_F(FakeEncodeTest, ProgressLinesReachSharedProgressAndTheCallback) {
  EncodeJob job = job_for(R"sh(
printf 'frame=10\r\nspeed=2.5xx\r\nout_time_us=N/A\nout_time_us=250000\n'
printf 'speed=N/A\nspeed=0x\nout_time_us=\377\n'
printf 'out_time_us=9000000\nprogress=end\n'
printf data > "$out")sh");
  job.plan = FpsPlan{30, true};  // slowed: 1 s of input lasts 2 s
  std::vector<float> seen;
  // The callback fires only for the two valid out_time lines: 0.25 s of 2 s gives 12.5%, and 9 s,
  // being over 100%, is capped at 99.5.
  job.on_progress = [&](SharedProgress& p) { seen.push_back(p.file_percents[1]); };
  ASSERT_TRUE(run_ffmpeg_encode(job, VideoEncoder::kX264, false).ok());
  EXPECT_EQ(seen, (std::vector<float>{12.5f, 99.5f}));
  std::lock_guard lock(job.progress->mutex);
  // speed=N/A and speed=0x leave the last good speed of 2.5 in place, and slot 0 belongs to
  // another worker, so it stays zero.
  EXPECT_EQ(job.progress->state.worker_speeds[1], 2.5);
  EXPECT_EQ(job.progress->state.worker_speeds[0], 0.0);
}

TEST_F(FakeEncodeTest, CancelDuringTheFirstAttemptKillsFfmpegAndEndsTheLadder) {
  EncodeJob job = job_for(R"sh(
echo $$ > "$side/pid"
i=0
while [ $i -lt 100 ]; do echo "out_time_us=$((i * 1000))"; sleep 0.05; i=$((i + 1)); done
printf data > "$out")sh");
  auto cancel = job.cancel;
  // The first progress line sets the cancel flag, so the first attempt is stopped and no fallback
  // rung runs.
  job.on_progress = [cancel](SharedProgress&) { cancel->store(true); };
  auto result = encode_with_fallbacks(job, VideoEncoder::kVideoToolbox);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "cancelled");
  EXPECT_EQ(runs().size(), 1u);
  const std::string pid = testing::read_file(dir_ / "pid");
  ASSERT_FALSE(pid.empty());
  // The trailing newline of the pid file is dropped, and a missing /proc entry shows that the
  // process is gone.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid.substr(0, pid.size() - 1)));
  // The kill came before the fake reached its write.
  EXPECT_EQ(output_text(), "");
}

// ffmpeg may print nothing for a long while (opening the input, a first
// frame on a busy machine): the cancel must not wait for its first line.
TEST_F(FakeEncodeTest, CancelStopsAnFfmpegThatPrintsNothingAndStartsNoMore) {
  EncodeJob job = job_for(R"sh(
echo $$ > "$side/pid"
exec sleep 3600)sh");
  std::optional<Result<void>> result;
  std::atomic<bool> ended{false};
  // The ladder runs on its own thread because the silent fake blocks until it is stopped.
  std::thread encode([&] {
    result = encode_with_fallbacks(job, VideoEncoder::kVideoToolbox);
    ended = true;
  });
  const auto pid_file = dir_ / "pid";
  // The pid line counts as written only once it ends in a newline, so stoi never sees a partial
  // number.
  const bool started = testing::wait_until([&] {
    const std::string text = std::filesystem::exists(pid_file) ? testing::read_file(pid_file) : "";
    return text.ends_with("\n");
  });
  EXPECT_TRUE(started);
  const pid_t pid = started ? std::stoi(testing::read_file(pid_file)) : -1;
  job.cancel->store(true);
  const bool stopped = testing::wait_until([&] { return ended.load(); });
  EXPECT_TRUE(stopped) << "the silent ffmpeg was not stopped";
  if (!stopped && pid > 0) ::kill(pid, SIGKILL);  // let the run end either way
  encode.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), "cancelled");
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));

  // With the flag already set, no run starts at all.
  auto again = run_ffmpeg_encode(job, VideoEncoder::kX264, false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "cancelled");
  EXPECT_EQ(runs().size(), 1u);
}

TEST(RunFfmpegEncode, ProgramThatCannotStart) {
  TempDir dir;
  // The program path does not exist, so starting fails and the error carries the system's own
  // text.
  EncodeJob job = make_job(dir.path(), (dir.path() / "no-ffmpeg").string());
  auto result = encode_with_fallbacks(job, VideoEncoder::kVideoToolbox);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "falha ao iniciar FFmpeg (No such file or directory)");
}

TEST(RunFfmpegEncode, RealFfmpegEncodesAClipWithProgress) {
  TempDir dir;
  // A 60 fps clip goes through a slowed 30 fps plan, and the job's -vf gives 30 fps output.
  testing::make_clip(dir / "in.mp4", {.fps = 60, .seconds = 0.5});
  const auto output = dir / ".zarvel000001.mp4.tmp.mp4";
  UniqueFd handed = create_output(output);
  EncodeJob job = make_job(dir.path(), "ffmpeg", handed);
  job.item.duration_sec = 0.5;
  job.plan = FpsPlan{30, true};
  int calls = 0;
  job.on_progress = [&](SharedProgress&) { ++calls; };
  auto result = encode_with_fallbacks(job, VideoEncoder::kX264);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_GT(calls, 0);
  std::string probe;
  // ffprobe reads the written file back to check its codec, its frame rate and the slow-motion
  // comment tag.
  ASSERT_EQ(testing::run_program({"ffprobe", "-v", "error", "-show_entries",
                                  "stream=codec_name,r_frame_rate:format_tags=comment", "-of",
                                  "default=nw=1", output.string()},
                                 &probe),
            0);
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("r_frame_rate=30/1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("TAG:comment=Zarvel slow-motion 50%"), std::string::npos) << probe;
  std::lock_guard lock(job.progress->mutex);
  EXPECT_GT(job.progress->state.file_percents[1], 0.0f);
}

}  // namespace
}  // namespace zarvel
