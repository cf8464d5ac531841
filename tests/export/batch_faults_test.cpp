// Batches under outside faults: an ffmpeg killed by someone else, a
// destination that fills up, a destination removed while the batch runs,
// names planted in a folder that others may write into, a strict umask.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "batch_fixture.h"
#include "common/process.h"
#include "export/batch_worker.h"
#include "export/temporary_files.h"
#include "fake_ffmpeg.h"
#include "file_creations.h"
#include "media/listing.h"

namespace zarvel {
namespace {

using namespace std::chrono_literals;
using testing::BatchTest;
using testing::child_processes;
using testing::folder_names;
using testing::probe_output;
namespace fs = std::filesystem;

// Calls `on_readable` on a thread of its own each time `fd` can be read,
// until stop().
class ReadableWatch {
 public:
  ReadableWatch(int fd, std::function<void()> on_readable)
      : fd_(fd), on_readable_(std::move(on_readable)) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    stop_read_.reset(fds[0]);
    stop_write_.reset(fds[1]);
    thread_ = std::thread([this] { watch(); });
  }
  ~ReadableWatch() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    EXPECT_EQ(::write(stop_write_.get(), "x", 1), 1);
    thread_.join();
  }
  // After on_readable found its source at its end: no more calls.
  void source_ended() { ended_ = true; }

 private:
  void watch() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    while (fds[1].revents == 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents != 0) {
        on_readable_();
        if (ended_) fds[0].fd = -1;
      }
    }
  }
  int fd_;
  std::function<void()> on_readable_;
  UniqueFd stop_read_, stop_write_;
  bool ended_ = false;
  std::thread thread_;
};

// Reads whatever anyone writes into a FIFO until stop(), so that a writer
// never blocks on it; stop() tells how many bytes came.
class FifoReader {
 public:
  explicit FifoReader(const fs::path& fifo)
      : fifo_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
        watch_(fifo_.get(), [this] { drain(); }) {
    EXPECT_TRUE(fifo_.valid());
  }
  std::size_t stop() {
    watch_.stop();
    return bytes_;
  }

 private:
  void drain() {
    char buffer[65536];
    ssize_t got = ::read(fifo_.get(), buffer, sizeof buffer);
    if (got > 0) bytes_ += static_cast<std::size_t>(got);
    if (got == 0) watch_.source_ended();  // its writer has gone
  }
  UniqueFd fifo_;
  std::size_t bytes_ = 0;
  ReadableWatch watch_;
};

// Something planted at the first clip's temporary name by someone who may
// write into the destination folder, and what must still hold afterwards
// outside the batch's own files.
struct PlantedName {
  const char* name;  // of the test case
  const char* what;
  void (*plant)(const fs::path& temp, const fs::path& elsewhere);
  void (*check)(const fs::path& temp, const fs::path& elsewhere);
};

const PlantedName kPlantedNames[] = {
    {"LinkToAFileElsewhere", "a link to a file of the user's in another folder",
     [](const fs::path& temp, const fs::path& elsewhere) {
       testing::write_file(elsewhere / "notes.txt", "the user's own notes");
       fs::create_symlink(elsewhere / "notes.txt", temp);
     },
     [](const fs::path& temp, const fs::path& elsewhere) {
       const std::string notes = testing::read_file(elsewhere / "notes.txt");
       EXPECT_TRUE(notes == "the user's own notes")
           << "overwritten through the link: " << notes.size() << " bytes";
       EXPECT_TRUE(fs::is_symlink(temp));
     }},
    {"LinkToAMissingFileElsewhere", "a link to a missing file in another folder",
     [](const fs::path& temp, const fs::path& elsewhere) {
       fs::create_symlink(elsewhere / "made.mp4", temp);
     },
     [](const fs::path& temp, const fs::path& elsewhere) {
       EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "made.mp4")));
       EXPECT_TRUE(fs::is_symlink(temp));
     }},
    {"Folder", "a folder",
     [](const fs::path& temp, const fs::path&) { fs::create_directory(temp); },
     [](const fs::path& temp, const fs::path&) {
       EXPECT_TRUE(fs::is_directory(fs::symlink_status(temp)));
       EXPECT_TRUE(fs::is_empty(temp));
     }},
    {"Fifo", "a FIFO",
     [](const fs::path& temp, const fs::path&) { ASSERT_EQ(::mkfifo(temp.c_str(), 0666), 0); },
     [](const fs::path& temp, const fs::path&) {
       EXPECT_TRUE(fs::is_fifo(fs::symlink_status(temp)));
     }},
};

void PrintTo(const PlantedName& planted, std::ostream* out) {
  *out << planted.what;
}

class PlantedNameTest : public BatchTest, public ::testing::WithParamInterface<PlantedName> {};

TEST_P(PlantedNameTest, FailsThatClipAndWritesNothingOutsideTheBatchsOwnFiles) {
  const PlantedName& planted = GetParam();
  SCOPED_TRACE(planted.what);
  std::vector<VideoItem> videos;
  for (int i = 0; i < 2; ++i) {
    videos.push_back(add_clip(
        {"clip" + std::to_string(i) + ".mp4", {.width = 320, .height = 240, .seconds = 1}}));
  }
  const fs::path elsewhere = root_ / "home";
  const fs::path temp = dest() / ".zarvel000001.mp4.tmp.mp4";
  fs::create_directories(elsewhere);
  fs::create_directories(dest());
  // Once the batch has made its files (a name there before would only be
  // numbered past), someone who may write into the folder removes the first
  // and plants something under its name.
  std::optional<FifoReader> fifo;
  std::atomic<bool> planted_once{false};
  on_event_ = [&](std::string_view name, const Json&) {
    if (name != "batch-progress" || planted_once.exchange(true)) return;
    fs::remove(temp);
    planted.plant(temp, elsewhere);
    if (fs::is_fifo(fs::symlink_status(temp))) fifo.emplace(temp);
  };

  run(request(videos));

  if (fifo) {
    EXPECT_EQ(fifo->stop(), 0u) << "the export was written into the FIFO";
  }
  planted.check(temp, elsewhere);
  Json d = done();
  EXPECT_EQ(d["exportedCount"], 1);
  EXPECT_EQ(d["failedCount"], 1);
  EXPECT_EQ(d["errors"],
            Json::array({"clip0.mp4: erro ao salvar arquivo (No such file or directory)"}));
  // The second clip keeps its own number and is a whole fast-start file.
  EXPECT_EQ(folder_names(dest()),
            (std::vector<std::string>{".zarvel000001.mp4.tmp.mp4", "zarvel000002.mp4"}));
  const auto out = probe_output(dest() / "zarvel000002.mp4");
  EXPECT_TRUE(out.ok && out.fast_start);
  EXPECT_NEAR(out.duration, 1.0, 0.1);
  EXPECT_TRUE(child_processes("ffmpeg").empty());
}

INSTANTIATE_TEST_SUITE_P(Batch, PlantedNameTest, ::testing::ValuesIn(kPlantedNames),
                         [](const auto& planted) { return std::string(planted.param.name); });

TEST_F(BatchTest, FfmpegKilledMidClipFailsThatClipOnly) {
  std::vector<VideoItem> videos;
  for (int i = 0; i < 3; ++i) {
    videos.push_back(add_clip(
        {"clip" + std::to_string(i) + ".mp4", {.width = 640, .height = 480, .seconds = 2}}));
  }
  // Once the workers run, kill -9 the first encoding ffmpeg that has been
  // running for a while (so it is in the middle of its clip).
  std::atomic<bool> workers_started{false};
  std::atomic<bool> batch_over{false};
  std::atomic<pid_t> killed{0};
  on_event_ = [&](std::string_view name, const Json&) {
    if (name == "batch-progress") workers_started = true;
  };
  std::thread killer([&] {
    std::map<pid_t, std::chrono::steady_clock::time_point> seen;
    while (!batch_over && killed == 0) {
      if (workers_started) {
        for (pid_t pid : child_processes("ffmpeg")) {
          auto [at, added] = seen.emplace(pid, std::chrono::steady_clock::now());
          if (!added && std::chrono::steady_clock::now() - at->second > 200ms) {
            ::kill(pid, SIGKILL);
            killed = pid;
            break;
          }
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  run(request(videos, "natural_nitido"));
  batch_over = true;
  killer.join();

  ASSERT_NE(killed.load(), 0) << "no ffmpeg lived long enough to be killed";
  Json d = done();
  EXPECT_EQ(d["exportedCount"], 2);
  EXPECT_EQ(d["failedCount"], 1);
  ASSERT_EQ(d["errors"].size(), 1u);
  const std::string error = d["errors"][0];
  EXPECT_NE(error.find(".mp4: erro durante a codificação"), std::string::npos) << error;
  EXPECT_EQ(d["cancelled"], false);
  auto names = folder_names(dest());
  EXPECT_EQ(names.size(), 2u);
  for (const auto& n : names) EXPECT_TRUE(probe_output(dest() / n).ok) << n;
  expect_no_leftovers();
}

TEST_F(BatchTest, DestinationThatFillsUpReportsFailuresAndNoPartialFile) {
  std::vector<VideoItem> videos;
  for (int i = 0; i < 4; ++i) {
    videos.push_back(add_clip(
        {"clip" + std::to_string(i) + ".mp4", {.width = 640, .height = 480, .seconds = 1}}));
  }
  fs::create_directories(dest());
  if (::mount("zarvel-test", dest().c_str(), "tmpfs", 0, "size=300k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "): the full-disk case needs root or CAP_SYS_ADMIN";
  }
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dest()};

  run(request(videos, "frio_urbano"));

  Json d = done();
  EXPECT_GE(d["failedCount"].get<int>(), 1);
  EXPECT_EQ(d["exportedCount"].get<int>() + d["failedCount"].get<int>(), 4);
  for (const auto& line : d["errors"]) {
    EXPECT_TRUE(line.get<std::string>().starts_with("clip")) << line;
    // ffmpeg names the file it was handed by its descriptor; the user never sees that.
    EXPECT_EQ(line.get<std::string>().find(handed_fd_path()), std::string::npos) << line;
  }
  // Whatever carries a final name is a whole, playable file.
  auto names = folder_names(dest());
  EXPECT_EQ(names.size(), d["exportedCount"].get<std::size_t>());
  for (const auto& n : names) {
    auto out = probe_output(dest() / n);
    EXPECT_TRUE(out.ok) << n;
    EXPECT_TRUE(out.fast_start) << n;
    EXPECT_NEAR(out.duration, 1.0, 0.1) << n;
  }
  expect_no_leftovers();
}

TEST_F(BatchTest, ErrorLinesNameTheExportWhereFfmpegNamesTheFileItWasHanded) {
  VideoItem a = add_clip({"a.mp4", {.seconds = 0.2}});
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  // What ffmpeg 5 prints when the disk fills up as it finishes the file.
  const auto fake = testing::write_fake_ffmpeg(bin, R"sh(
if has_arg null; then exit 1; fi
printf partial > "$out"
echo "Error writing trailer of $out: No space left on device" >&2
echo "Error closing file $out: No space left on device" >&2
exit 0)sh");
  run(request({a}), BatchTools{[fake] { return fake.string(); }});

  EXPECT_EQ(done()["errors"], Json::array({"a.mp4: erro durante a codificação (Error closing file "
                                           "zarvel000001.mp4: No space left on device)"}));
  expect_no_leftovers();
}

TEST_F(BatchTest, DestinationRemovedMidBatchReportsFailures) {
  std::vector<VideoItem> videos;
  for (int i = 0; i < 5; ++i) {
    videos.push_back(add_clip({"clip" + std::to_string(i) + ".mp4", {.seconds = 0.5}}));
  }
  on_event_ = [this](std::string_view name, const Json& payload) {
    if (name == "batch-progress" && payload["currentIndex"] == 1) {
      std::error_code ignored;
      fs::remove_all(dest(), ignored);
    }
  };
  run(request(videos));

  Json d = done();
  EXPECT_EQ(d["cancelled"], false);
  EXPECT_GE(d["exportedCount"].get<int>(), 1);
  EXPECT_GE(d["failedCount"].get<int>(), 1);
  EXPECT_EQ(d["exportedCount"].get<int>() + d["failedCount"].get<int>(), 5);
  EXPECT_EQ(d["errors"].size(), d["failedCount"].get<std::size_t>());
  for (const auto& line : d["errors"]) {
    EXPECT_TRUE(line.get<std::string>().starts_with("clip")) << line;
  }
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_TRUE(child_processes("ffmpeg").empty());
}

TEST_F(BatchTest, FileThatTookTheNameMeanwhileIsNeverReplacedAndTheEncodeIsKept) {
  std::vector<VideoItem> videos = {add_clip({"clip0.mp4", {.seconds = 1}})};
  // Another program writes zarvel000001.mp4 while the clip is encoded.
  std::atomic<bool> planted{false};
  on_event_ = [&](std::string_view name, const Json&) {
    if (name == "batch-progress" && !planted.exchange(true)) {
      testing::write_file(dest() / "zarvel000001.mp4", "precious");
    }
  };
  run(request(videos));

  Json d = done();
  EXPECT_EQ(d["exportedCount"], 1);
  EXPECT_EQ(d["failedCount"], 0);
  EXPECT_EQ(d["errors"], Json::array());
  EXPECT_EQ(d["renamed"],
            Json::array({"clip0.mp4: salvo como zarvel000002.mp4 (zarvel000001.mp4 já existia)"}));
  EXPECT_EQ(testing::read_file(dest() / "zarvel000001.mp4"), "precious");
  EXPECT_TRUE(testing::decodes_cleanly(dest() / "zarvel000002.mp4"));
  EXPECT_EQ(folder_names(dest()),
            (std::vector<std::string>{"zarvel000001.mp4", "zarvel000002.mp4"}));
  expect_no_leftovers();
}

TEST_F(BatchTest, StaleTemporaryFilesOfAnEarlierBatchAreRemovedFirst) {
  fs::create_directories(dest());
  const std::vector<std::string> stale = {".zarvel000001.mp4.tmp.mp4",
                                          ".zarvel1234567.mp4.tmp.mp4"};
  for (const auto& name : stale) testing::write_file(dest() / name, "half an export");
  // Not ours to remove: names of other shapes, and a link (the link itself
  // would be removed, never what it names, but it is no file of ours).
  const std::vector<std::string> kept = {".zarvel.mp4.tmp.mp4", ".zarvel00000a.mp4.tmp.mp4",
                                         "zarvel000003.mp4.tmp.mp4", ".other.mp4.tmp.mp4"};
  for (const auto& name : kept) testing::write_file(dest() / name, "x");
  fs::create_symlink(dest() / ".other.mp4.tmp.mp4", dest() / ".zarvel000009.mp4.tmp.mp4");
  // A file that a batch still running in this process writes.
  auto folder = open_folder(dest());
  ASSERT_TRUE(folder.ok()) << folder.error();
  TemporaryFiles running;
  auto live = running.create(*folder, ".zarvel000005.mp4.tmp.mp4");
  ASSERT_TRUE(live.ok()) << live.error();

  remove_stale_temporaries(dest());
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dest() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dest() / name)) << name;
  EXPECT_TRUE(fs::is_symlink(dest() / ".zarvel000009.mp4.tmp.mp4"));
  EXPECT_TRUE(fs::exists(dest() / ".zarvel000005.mp4.tmp.mp4"));

  // Once its batch has let go of it (closed, as when it crashed), it is stale.
  live->fd.reset();
  remove_stale_temporaries(dest());
  EXPECT_FALSE(fs::exists(dest() / ".zarvel000005.mp4.tmp.mp4"));
}

// A clean-up that has locked and checked a stale file can find its name
// given to another file by the time it removes it: here someone removes the
// stale file and a batch makes that very name again. Only the file that was
// checked may go; the batch's stays and its clip exports.
TEST_F(BatchTest, CleanUpRemovesOnlyTheFileItCheckedWhileABatchMakesTheSameName) {
  std::vector<VideoItem> videos = {add_clip({"clip0.mp4", {.seconds = 1}})};
  fs::create_directories(dest());
  const std::string name = ".zarvel000001.mp4.tmp.mp4";
  testing::write_file(dest() / name, "half an export");

  std::thread batch;
  remove_stale_temporaries(
      dest(), {.before_removal = [&](const std::string& checked) {
        EXPECT_EQ(checked, name);
        fs::remove(dest() / name);
        batch = std::thread([&] { run(request(videos)); });
        EXPECT_TRUE(testing::wait_until([&] { return fs::exists(dest() / name); }));
      }});
  ASSERT_TRUE(batch.joinable()) << "the stale file was not taken for stale";
  batch.join();

  Json d = done();
  EXPECT_EQ(d["exportedCount"], 1);
  EXPECT_EQ(d["errors"], Json::array());
  const auto out = probe_output(dest() / "zarvel000001.mp4");
  EXPECT_TRUE(out.ok);
  EXPECT_NEAR(out.duration, 1.0, 0.1);
  EXPECT_EQ(folder_names(dest()), std::vector<std::string>{"zarvel000001.mp4"});
  expect_no_leftovers();
}

// Calls `on_new` with the name of every batch's hidden file that appears in
// a folder, the moment it appears, on a thread of its own until stop().
class NewHiddenFiles {
 public:
  NewHiddenFiles(const fs::path& dir, std::function<void(const std::string&)> on_new)
      : on_new_(std::move(on_new)),
        inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        added_(::inotify_add_watch(inotify_.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO)),
        watch_(inotify_.get(), [this] { read_events(); }) {
    EXPECT_GE(added_, 0);
  }
  void stop() { watch_.stop(); }

 private:
  void read_events() {
    alignas(inotify_event) char buffer[65536];
    ssize_t got;
    while ((got = ::read(inotify_.get(), buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len != 0 && temporary_export_number(event->name)) on_new_(event->name);
      }
    }
  }
  std::function<void(const std::string&)> on_new_;
  UniqueFd inotify_;
  int added_;
  ReadableWatch watch_;
};

// Someone who may open files in the destination (another user of a shared
// folder) opens and tries to lock every new hidden file the moment it
// appears, and keeps it open.
class HiddenFileLocker {
 public:
  explicit HiddenFileLocker(const fs::path& dir)
      : watch_(dir, [this, dir](const std::string& name) {
          ++seen_.names;
          UniqueFd file(::open((dir / name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
          if (file.valid() && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0) ++seen_.locked;
          held_.push_back(std::move(file));
        }) {}
  struct Seen {
    int names = 0;   // hidden files that appeared
    int locked = 0;  // of them, locked here
  };
  Seen stop() {
    watch_.stop();
    return seen_;
  }

 private:
  Seen seen_;
  std::vector<UniqueFd> held_;
  NewHiddenFiles watch_;  // last: it goes first, before what it uses
};

class LockedHiddenFileTest : public BatchTest,
                             public ::testing::WithParamInterface<FileCreation> {};

TEST_P(LockedHiddenFileTest, EveryClipExportsBesideALockerOfNewHiddenFiles) {
  std::vector<VideoItem> videos;
  for (int i = 0; i < 4; ++i) {
    videos.push_back(add_clip({"clip" + std::to_string(i) + ".mp4", {.seconds = 0.5}}));
  }
  fs::create_directories(dest());
  HiddenFileLocker locker(dest());
  BatchTools tools;
  tools.temporaries = std::make_shared<TemporaryFiles>(GetParam());
  run(request(videos), tools);
  const HiddenFileLocker::Seen seen = locker.stop();

  Json d = done();
  EXPECT_EQ(d["exportedCount"], 4);
  EXPECT_EQ(d["errors"], Json::array());
  EXPECT_GE(seen.names, 4);
  EXPECT_EQ(seen.locked, 0) << "a hidden file could be locked by someone else";
  EXPECT_EQ(folder_names(dest()),
            (std::vector<std::string>{"zarvel000001.mp4", "zarvel000002.mp4", "zarvel000003.mp4",
                                      "zarvel000004.mp4"}));
  for (const auto& name : folder_names(dest())) {
    EXPECT_TRUE(testing::decodes_cleanly(dest() / name)) << name;
  }
  expect_no_leftovers();
}

// Made under its name at once, a file can be locked by someone else before
// it is held: that way is only for drives that keep nothing private anyway.
INSTANTIATE_TEST_SUITE_P(Batch, LockedHiddenFileTest,
                         ::testing::Values(FileCreation::kUnnamedWherePossible,
                                           FileCreation::kPrivateFolder),
                         testing::file_creation_name);

// Someone who may write into a shared folder watches for each hidden file a
// batch makes and at once plants the hidden name of the next number, and
// names of huge numbers besides: the batch steps past what it meets and
// exports every clip, under ordinary numbers.
TEST_F(BatchTest, HiddenNamesPlantedAheadOfEachNumberNeverFailAClip) {
  std::vector<VideoItem> videos;
  for (int i = 0; i < 4; ++i) {
    videos.push_back(add_clip({"clip" + std::to_string(i) + ".mp4", {.seconds = 0.5}}));
  }
  fs::create_directories(dest());
  // Another user's: the clean-up leaves them alone.
  std::set<std::string> planted;
  auto plant = [&](const std::string& name) {
    UniqueFd made(::open((dest() / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (made.valid() && ::fchown(made.get(), 65534, 65534) == 0) planted.insert(name);
  };
  for (const std::string number : {"2147483648", "9223372036854775808", "18446744073709551615"}) {
    plant(".zarvel" + number + ".mp4.tmp.mp4");
  }
  ASSERT_EQ(planted.size(), 3u);
  NewHiddenFiles planter(dest(), [&](const std::string& name) {
    if (planted.contains(name)) return;  // its own
    plant(temporary_name(export_file_name(*temporary_export_number(name) + 1)));
  });
  run(request(videos));
  planter.stop();

  Json d = done();
  EXPECT_EQ(d["exportedCount"], 4);
  EXPECT_EQ(d["errors"], Json::array());
  EXPECT_GT(planted.size(), 3u) << "nothing was planted ahead";
  std::vector<std::string> exports;
  for (const auto& name : folder_names(dest())) {
    if (name.starts_with(".")) {
      EXPECT_TRUE(planted.contains(name)) << "left behind: " << name;
      continue;
    }
    exports.push_back(name);
    EXPECT_LE(name.size(), std::string("zarvel000099.mp4").size()) << name;
    EXPECT_TRUE(testing::decodes_cleanly(dest() / name)) << name;
    EXPECT_FALSE(planted.contains(temporary_name(name))) << name << " shares a planted number";
  }
  EXPECT_EQ(exports.size(), 4u);
  EXPECT_TRUE(child_processes("ffmpeg").empty());
}

TEST_F(BatchTest, StrictUmaskStillExportsAFileItsOwnerMayReadAndWrite) {
  std::vector<VideoItem> videos = {add_clip({"clip0.mp4", {.seconds = 1}})};
  // An existing destination: one made under this umask would be read-only.
  fs::create_directories(dest());
  const mode_t previous = ::umask(0222);
  run(request(videos));
  ::umask(previous);

  Json d = done();
  EXPECT_EQ(d["exportedCount"], 1);
  EXPECT_EQ(d["errors"], Json::array());
  const fs::path file = dest() / "zarvel000001.mp4";
  const auto out = probe_output(file);
  EXPECT_TRUE(out.ok && out.fast_start);
  EXPECT_NEAR(out.duration, 1.0, 0.1);
  // 0666 less the umask, plus the owner's read and write (root would write a
  // read-only file anyway, so the mode itself is checked).
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  expect_no_leftovers();
}

}  // namespace
}  // namespace zarvel
