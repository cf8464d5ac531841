/*
 * Checks how a batch sizes its parallel work: the worker cap from installed memory, in the forms
 * sysctl and Linux memory blocks report it, the processors the calling thread may use, and the
 * plan built from these and the clip count. It also pins the encoder label, the stage line, the
 * slow-motion decision for each clip and the hardware probe's ffmpeg arguments. The last test runs
 * a whole batch in a child process so that its standard error can be checked on its own.
 */
#include "export/batch_plan.h"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "common/json.h"
#include "common/process.h"
#include "export/batch_worker.h"
#include "export/memory.h"
#include "export/run_batch.h"
#include "support/test_support.h"

namespace zarvel {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

TEST(MemoryWorkerCap, FromInstalledMemory) {
  struct Case {
    std::optional<std::uint64_t> bytes;
    std::uint64_t cap;
  };
  // The expected caps fit two fifths of the installed GiB rounded down, never below 2. For
  // example, 16 GiB gives 6.4 → 6, 64 GiB gives 25.6 → 25, and 5 GiB less one byte falls just
  // under 2 and is raised to 2. Unknown memory gets 6, and the largest value shows that the
  // arithmetic does not wrap.
  const Case cases[] = {
      {17179869184ull, 6},
      {8 * kGiB, 3},
      {5 * kGiB, 2},
      {5 * kGiB - 1, 2},
      {4 * kGiB, 2},
      {0, 2},
      {64 * kGiB, 25},
      {std::nullopt, 6},
      {32 * kGiB, 12},
      {12 * kGiB + 5, 4},
      {std::numeric_limits<std::uint64_t>::max(), 6871947673},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memory_worker_cap(c.bytes), c.cap) << (c.bytes ? std::to_string(*c.bytes) : "none");
  }
}

TEST(MemoryWorkerCap, SysctlOutputForms) {
  // Only a bare decimal count passes, with surrounding whitespace and one leading plus tolerated.
  // A key prefix, a minus sign, a lone sign, a value one past the 64-bit maximum and a non-ASCII
  // byte all give nullopt.
  EXPECT_EQ(parse_memsize_output("17179869184\n"), 17179869184ull);
  EXPECT_EQ(parse_memsize_output("  +17179869184 \n"), 17179869184ull);
  EXPECT_EQ(parse_memsize_output(""), std::nullopt);
  EXPECT_EQ(parse_memsize_output("hw.memsize: 17179869184"), std::nullopt);
  EXPECT_EQ(parse_memsize_output("-17179869184"), std::nullopt);
  EXPECT_EQ(parse_memsize_output("+"), std::nullopt);
  EXPECT_EQ(parse_memsize_output("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_memsize_output("1717\xFF"), std::nullopt);
  // What these give to the cap.
  EXPECT_EQ(memory_worker_cap(parse_memsize_output("abc")), 6u);
  // Unparsable output lands on the unknown-memory default of 6, not on the floor of 2.
  EXPECT_EQ(memory_worker_cap(parse_memsize_output("8589934592\n")), 3u);
}

TEST(MemoryWorkerCap, ThisMachineReportsItsMemory) {
  auto bytes = installed_memory_bytes();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_GE(*bytes, 256ull << 20);
}

#if defined(__linux__)
TEST(MemoryWorkerCap, LinuxCountsTheOnlineMemoryBlocks) {
  // An 8 GiB machine: 64 blocks of 128 MiB, one of them offline, plus the
  // entries that are not blocks. The kernel's page count would show less
  // than 8 GiB there and cost a worker.
  testing::TempDir dir;
  // The block size is read as bare hexadecimal digits: 8000000 is 128 MiB. The loop makes 65
  // memoryN folders with memory7 offline, so 64 online × 128 MiB = 8 GiB, and the other entries
  // add nothing.
  testing::write_file(dir / "block_size_bytes", "8000000\n");
  testing::write_file(dir / "auto_online_blocks", "offline\n");
  std::filesystem::create_directories(dir / "power");
  for (int i = 0; i <= 64; ++i) {
    const auto block = dir / ("memory" + std::to_string(i));
    std::filesystem::create_directories(block);
    testing::write_file(block / "online", i == 7 ? "0\n" : "1\n");
  }
  auto bytes = online_memory_block_bytes(dir.path());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, 8 * kGiB);
  EXPECT_EQ(memory_worker_cap(bytes), 3u);

  // The same size with a 0x prefix is rejected, and a folder that does not exist gives nullopt
  // rather than zero.
  testing::write_file(dir / "block_size_bytes", "0x8000000\n");
  EXPECT_EQ(online_memory_block_bytes(dir.path()), std::nullopt);
  EXPECT_EQ(online_memory_block_bytes(dir / "missing"), std::nullopt);

  // This machine: at least what the kernel manages.
  ASSERT_TRUE(installed_memory_bytes().has_value());
  EXPECT_GE(*installed_memory_bytes(), static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                           static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
}
#endif

// At 8 processors and 16 GiB the plan is {4, 2} with VideoToolbox but {2, 4} with x264. A 4 GiB
// cap of 2 turns the hardware plan into {2, 4}. One clip, and also zero clips, give {1, 4}.
TEST(PlanWorkers, ProcessorsEncoderMemoryAndClips) {
  const auto hw = VideoEncoder::kVideoToolbox;
  const auto sw = VideoEncoder::kX264;
  struct Case {
    std::uint64_t processors;
    VideoEncoder encoder;
    std::optional<std::uint64_t> memory;
    std::uint64_t clips;
    WorkerPlan expected;
  };
  const Case cases[] = {
      {8, hw, 16 * kGiB, 10, {4, 2}},   {8, sw, 16 * kGiB, 10, {2, 4}},
      {10, hw, 16 * kGiB, 10, {5, 2}},  {12, hw, 32 * kGiB, 20, {6, 2}},
      {1, hw, 8 * kGiB, 10, {2, 2}},    {12, sw, 8 * kGiB, 10, {3, 4}},
      {8, hw, 4 * kGiB, 10, {2, 4}},    {8, hw, std::nullopt, 10, {4, 2}},
      {8, hw, 16 * kGiB, 1, {1, 4}},    {8, sw, 16 * kGiB, 0, {1, 4}},
      {64, sw, 64 * kGiB, 100, {4, 4}}, {2, sw, 16 * kGiB, 10, {2, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_workers(c.processors, c.encoder, memory_worker_cap(c.memory), c.clips),
              c.expected)
        << c.processors << " processors, " << c.clips << " clips";
  }
}

#if defined(__linux__)
TEST(AvailableProcessors, FollowsTheCpusThisThreadMayRunOn) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  // A thread pinned to one processor (as taskset or a container would pin
  // the whole program) has one processor to plan with.
  std::uint64_t seen = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // If the affinity call fails, seen stays 0 and the check below fails instead of passing by
    // accident.
    if (::sched_setaffinity(0, sizeof one, &one) == 0) seen = available_processors();
  });
  pinned.join();
  EXPECT_EQ(seen, 1u);
  // The main thread's affinity is unchanged, so its count is the size of the allowed set rather
  // than the machine's total.
  EXPECT_EQ(available_processors(), static_cast<std::uint64_t>(CPU_COUNT(&allowed)));
}
#endif

TEST(BatchTexts, EncoderLabelAndStageLine) {
  EXPECT_EQ(batch_encoder_label(VideoEncoder::kX264, 1), "CPU otimizada (x264)");
  EXPECT_EQ(batch_encoder_label(VideoEncoder::kVideoToolbox, 2),
            "GPU Apple (VideoToolbox) · 2× paralelo");
  EXPECT_EQ(batch_encoder_label(VideoEncoder::kVideoToolbox, 4),
            "GPU Apple (VideoToolbox) · 4× paralelo");

  std::vector<VideoItem> videos(10);
  for (auto& v : videos) v.fps = 30;
  videos[0].fps = 59.94;
  videos[1].fps = 119.88;
  videos[2].fps = 58.95;
  videos[3].fps = 120;
  videos[3].already_slow = true;
  videos[4].fps = 58.9;
  // With slow-motion on, 3 of the 10 clips count (59.94, 119.88 and 58.95). The already slow 120
  // fps clip, the 58.9 clip and the 30 fps clips do not.
  EXPECT_EQ(count_slowed(videos, true), 3u);
  EXPECT_EQ(count_slowed(videos, false), 0u);
  EXPECT_EQ(batch_stage_line(4, true, 3, 10, FileSizeMode::kMedium),
            "Modo Turbo GPU + CPU · 4 vídeo(s) simultâneo(s) · 1080p · sem áudio · "
            "slow-motion 50% em 3 de 10 · Médio");
  // With no slowed clips, the slow-motion segment is left out rather than shown as 0 de 10.
  EXPECT_EQ(batch_stage_line(2, false, 0, 10, FileSizeMode::kLight),
            "Modo Turbo GPU + CPU · 2 vídeo(s) simultâneo(s) · 1080p · sem áudio · Leve");
  EXPECT_EQ(batch_stage_line(1, false, 0, 1, FileSizeMode::kHigh),
            "Modo Turbo GPU + CPU · 1 vídeo(s) simultâneo(s) · 1080p · sem áudio · Alto");
}

TEST(ClassifySlow, DecisionAndCounts) {
  struct Case {
    double fps;
    bool already_slow;
    bool slow_all;
    SlowKind kind;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The cutoff lies between 58.9 and 58.95 fps, and infinite and NaN rates count as low. An
  // already slow clip and a low rate are both reported even with slow_all off, which otherwise
  // gives kNeither.
  const Case cases[] = {
      {59.94, false, true, SlowKind::kSlowed},    {58.95, false, true, SlowKind::kSlowed},
      {58.9, false, true, SlowKind::kLowFps},     {99.5, false, true, SlowKind::kSlowed},
      {120, true, true, SlowKind::kAlreadySlow},  {inf, false, true, SlowKind::kLowFps},
      {nan, false, true, SlowKind::kLowFps},      {120, false, false, SlowKind::kNeither},
      {120, true, false, SlowKind::kAlreadySlow}, {30, false, false, SlowKind::kLowFps},
  };
  for (const auto& c : cases) {
    VideoItem item;
    item.fps = c.fps;
    item.already_slow = c.already_slow;
    EXPECT_EQ(classify_slow(item, c.slow_all), c.kind) << c.fps << " " << c.slow_all;
  }
}

TEST(EncoderTest, ArgumentsAndFallbackToX264) {
  // Two frames of a tiny black lavfi source go to the null muxer, so only whether
  // h264_videotoolbox works matters. -allow_sw 0 keeps a software fallback from passing as
  // hardware.
  const std::vector<std::string> expected = {"-hide_banner",
                                             "-loglevel",
                                             "error",
                                             "-f",
                                             "lavfi",
                                             "-i",
                                             "color=c=black:s=256x256:r=30:d=0.1",
                                             "-frames:v",
                                             "2",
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
                                             "-f",
                                             "null",
                                             "-"};
  EXPECT_EQ(encoder_test_args(), expected);
  EXPECT_EQ(encoder_test_args().size(), 26u);
  // This machine's ffmpeg has no VideoToolbox; a missing ffmpeg fails too.
  EXPECT_EQ(detect_encoder("ffmpeg"), VideoEncoder::kX264);
  EXPECT_EQ(detect_encoder("/nonexistent/ffmpeg"), VideoEncoder::kX264);
}

// Where no hardware encoder works, the encoder test's ffmpeg complains
// ("Unknown encoder", "Unrecognized option"); a batch keeps that, like every
// other run's error output, to itself. The batch runs in a process of its own.
TEST(EncoderTest, ABatchLeavesTheProgramsStandardErrorClean) {
  testing::TempDir dir;
  const std::filesystem::path clip = dir / "a.mp4";
  testing::make_clip(clip, {.seconds = 0.3});
  // The probe prints each event as its name and its JSON payload on one line.
  auto ran = run_collect(BATCH_PROBE, {(dir / "out").string(), clip.string()});
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(ran->status.success()) << ran->err;
  const std::string done_line = "batch-done ";
  const size_t at = ran->out.find(done_line);
  ASSERT_NE(at, std::string::npos) << ran->out;
  auto done = parse_json(ran->out.substr(at + done_line.size()));
  ASSERT_TRUE(done) << ran->out;
  EXPECT_EQ((*done)["exportedCount"], 1);
  EXPECT_EQ((*done)["encoderLabel"], "CPU otimizada (x264)") << "the encoder test failed";
  // An empty standard error is the point of this test.
  EXPECT_EQ(ran->err, "");
}

}  // namespace
}  // namespace zarvel
