// Batches onto the drives people carry (removable_drive.h): every clip is
// exported under its number, a final name taken meanwhile is never replaced,
// and nothing hidden, file or folder, stays after a batch, a cancel, or a
// kill followed by the next batch.
#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "batch_fixture.h"
#include "batch_process.h"
#include "common/unique_fd.h"
#include "media/listing.h"
#include "removable_drive.h"

namespace zarvel {
namespace {

using testing::BatchTest;
using testing::decodes_cleanly;
using testing::DriveKind;
using testing::probe_output;
using testing::read_file;
namespace fs = std::filesystem;

// The entries of a folder that a listing shows (hidden ones left out).
std::vector<std::string> visible_names(const fs::path& dir) {
  auto names = testing::folder_names(dir);
  std::erase_if(names, [](const std::string& name) { return name.starts_with("."); });
  return names;
}

// True once `file` exists and holds some bytes.
bool is_growing(const fs::path& file) {
  std::error_code error;
  return fs::file_size(file, error) > 0 && !error;
}

class RemovableDriveTest : public BatchTest, public ::testing::WithParamInterface<DriveKind> {
 protected:
  void SetUp() override {
    auto mount = testing::mount_drive(GetParam(), root_ / "work");
    if (!mount.skip_reason.empty()) {
      GTEST_SKIP() << testing::drive_kind_name(GetParam()) << " drive: " << mount.skip_reason;
    }
    drive_ = std::move(mount.drive);
    ASSERT_EQ(mount.error, "") << testing::drive_kind_name(GetParam()) << " drive";
  }

  // Where the batches export: a folder on the drive that the first batch makes.
  fs::path exports() const { return drive_->root() / "Corridas"; }

  ExportRequest drive_request(std::vector<VideoItem> videos) {
    ExportRequest req = request(std::move(videos));
    req.dest_dir = exports().string();
    return req;
  }

  // Clips "<prefix>0.mp4"... of the given lengths; 1280x720 when `large`, so
  // that each is written for a good while.
  std::vector<VideoItem> add_clips(const std::string& prefix, const std::vector<double>& seconds,
                                   bool large) {
    std::vector<VideoItem> videos;
    for (std::size_t i = 0; i < seconds.size(); ++i) {
      testing::ClipSpec spec{.seconds = seconds[i]};
      if (large) spec.width = 1280, spec.height = 720;
      videos.push_back(add_clip({prefix + std::to_string(i) + ".mp4", spec}));
    }
    return videos;
  }

  // Every export of the batch decodes and lasts as its clip did, in the
  // request's order.
  void expect_exports_in_order(const std::vector<double>& seconds) {
    std::vector<std::string> expected;
    for (std::size_t n = 1; n <= seconds.size(); ++n) expected.push_back(export_file_name(n));
    ASSERT_EQ(visible_names(exports()), expected);
    for (std::size_t i = 0; i < seconds.size(); ++i) {
      const fs::path file = exports() / export_file_name(i + 1);
      EXPECT_TRUE(decodes_cleanly(file)) << file;
      EXPECT_NEAR(probe_output(file).duration, seconds[i], 0.2) << file;
    }
  }

  void expect_nothing_left() {
    EXPECT_TRUE(testing::child_processes("ffmpeg").empty()) << "an ffmpeg child is still there";
    EXPECT_EQ(testing::hidden_entries_once_closed(drive_->root()), std::vector<std::string>{})
        << "hidden entries left on the drive";
  }

  // Runs the batch on a thread of its own; `while_running` is called on this
  // thread with a check that tells whether the batch has ended.
  void run_beside(ExportRequest req, const std::function<void(std::function<bool()>)>& beside) {
    std::atomic<bool> ended{false};
    std::thread batch([&] {
      run(std::move(req));
      ended = true;
    });
    beside([&] { return ended.load(); });
    batch.join();
  }

  std::unique_ptr<testing::MountedDrive> drive_;
};

TEST_P(RemovableDriveTest, EveryClipExportsUnderItsNumberAndNothingHiddenStays) {
  const std::vector<double> seconds = {1.0, 1.5, 2.0};
  run(drive_request(add_clips("clip", seconds, false)));

  const Json d = done();
  EXPECT_EQ(d["exportedCount"], 3) << d;
  EXPECT_EQ(d["failedCount"], 0);
  EXPECT_EQ(d["errors"], Json::array());
  expect_exports_in_order(seconds);
  expect_nothing_left();
}

// Another program writes the first clip's final name while that clip is
// encoded: its file stays as it was, and the encode is kept under another
// number.
TEST_P(RemovableDriveTest, FinalNameTakenDuringTheEncodeIsNeverReplaced) {
  const std::string planted_bytes = "written by another program meanwhile";
  const fs::path first_final = exports() / export_file_name(1);
  const fs::path first_hidden = exports() / temporary_name(export_file_name(1));
  std::vector<VideoItem> videos = add_clips("long", {3}, true);
  videos.push_back(add_clip({"short.mp4", {.seconds = 1}}));

  bool planted = false;
  run_beside(drive_request(videos), [&](const std::function<bool()>& ended) {
    testing::wait_until([&] { return ended() || is_growing(first_hidden); });
    if (ended()) return;
    UniqueFd file(::open(first_final.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    planted = file.valid() && ::write(file.get(), planted_bytes.data(), planted_bytes.size()) ==
                                  static_cast<ssize_t>(planted_bytes.size());
  });

  const Json d = done();
  ASSERT_TRUE(planted) << "the first clip was not seen being written: " << d;
  EXPECT_EQ(d["exportedCount"], 2) << d;
  EXPECT_EQ(d["failedCount"], 0);
  EXPECT_EQ(d["errors"], Json::array());
  EXPECT_EQ(read_file(first_final), planted_bytes);
  std::vector<double> kept_seconds;
  for (const auto& name : visible_names(exports())) {
    if (name == first_final.filename()) continue;
    EXPECT_TRUE(export_number(name).has_value()) << name;
    EXPECT_TRUE(decodes_cleanly(exports() / name)) << name;
    kept_seconds.push_back(probe_output(exports() / name).duration);
  }
  std::sort(kept_seconds.begin(), kept_seconds.end());
  ASSERT_EQ(kept_seconds.size(), 2u) << "every encode is kept besides the planted file";
  EXPECT_NEAR(kept_seconds[0], 1.0, 0.2);
  EXPECT_NEAR(kept_seconds[1], 3.0, 0.2);
  expect_nothing_left();
}

// The application is killed (kill -9) while its clips are written; the next
// batch into the same folder takes what it left and exports every clip.
TEST_P(RemovableDriveTest, NextBatchAfterAKilledOneExportsEveryClipAndLeavesNothingHidden) {
  std::vector<std::string> args = {BATCH_PROBE, exports().string()};
  for (const auto& video : add_clips("killed", {8, 8}, true)) args.push_back(video.path);
  testing::BatchProcess killed(args, root_ / "probe.log");
  ASSERT_TRUE(killed.started());
  ASSERT_TRUE(testing::wait_until(
      [&] { return killed.ended() || testing::growing_temporaries(exports()) == 2; }));
  ASSERT_FALSE(killed.ended()) << "the batch ended before both clips were written:\n"
                               << killed.output();
  killed.kill();

  // Its ffmpeg runs end with it; their files stay locked until their last
  // thread has ended, a moment later.
  const std::string sources = (root_ / "in" / "killed").string();
  EXPECT_TRUE(testing::wait_until([&] { return testing::processes_mentioning(sources).empty(); }));
  for (const auto& name : testing::folder_names(exports())) {
    EXPECT_TRUE(testing::wait_until([&] { return testing::nobody_holds(exports() / name); }))
        << name;
  }

  const std::vector<double> seconds = {1.0, 1.5};
  run(drive_request(add_clips("next", seconds, false)));
  const Json d = done();
  EXPECT_EQ(d["exportedCount"], 2) << d;
  EXPECT_EQ(d["failedCount"], 0);
  EXPECT_EQ(d["errors"], Json::array());
  expect_exports_in_order(seconds);
  expect_nothing_left();
}

TEST_P(RemovableDriveTest, CancelWhileClipsAreWrittenLeavesNothingHidden) {
  bool cancelled_while_writing = false;
  run_beside(drive_request(add_clips("clip", {4, 4, 4}, true)),
             [&](const std::function<bool()>& ended) {
               testing::wait_until(
                   [&] { return ended() || testing::growing_temporaries(exports()) >= 1; });
               cancelled_while_writing = !ended();
               cancel_->store(true);
             });

  const Json d = done();
  ASSERT_TRUE(cancelled_while_writing) << "no clip was being written: " << d;
  EXPECT_EQ(d["cancelled"], true);
  EXPECT_EQ(d["errors"], Json::array());
  const auto names = visible_names(exports());
  EXPECT_EQ(names.size(), d["exportedCount"].get<std::size_t>());
  for (const auto& name : names) EXPECT_TRUE(decodes_cleanly(exports() / name)) << name;
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Drives, RemovableDriveTest, ::testing::ValuesIn(testing::kEveryDriveKind),
                         [](const auto& kind) { return testing::drive_kind_name(kind.param); });

}  // namespace
}  // namespace zarvel
