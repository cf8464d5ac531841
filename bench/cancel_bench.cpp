// Cancel of an automatic-look batch, click to nothing left, through the
// command layer (start_batch_export, then cancel_batch_export as the page's
// button calls it).
//
//   cancel_bench [rounds=5] [clips=8] [ended_before_cancel=1]
//
// Makes the clips once (1920x1080, 30 fps, 4 s, test pattern with noise) in a
// temporary folder. Each round starts a batch of them with "Automático" into
// a fresh destination and cancels it as soon as a worker has taken a new clip
// after `ended_before_cancel` clips have ended: that worker is then measuring
// its clip, the others are encoding theirs. From the cancel on it checks
// every 2 ms for ffmpeg children of this process and hidden ".tmp.mp4" files
// in the destination, and reports when the last of them was gone for good,
// how many new ones appeared after the cancel, and when "batch-done" came.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/commands/batch_commands.h"
#include "common/process.h"
#include "media/probe.h"
#include "media/tools.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// This process's ffmpeg children (encodes and analyses alike).
std::set<pid_t> ffmpeg_children() {
  std::set<pid_t> found;
  const pid_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == self && state != 'Z' && stat.substr(open + 1, close - open - 1) == "ffmpeg") {
      found.insert(std::stoi(name));
    }
  }
  return found;
}

std::set<std::string> hidden_files(const fs::path& dir) {
  std::set<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp.mp4")) found.insert(name);
  }
  return found;
}

bool make_clip(const fs::path& out) {
  auto run = zarvel::run_collect(
      zarvel::find_binary("ffmpeg"),
      {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=4", "-vf",
       "noise=alls=6:allf=t", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt",
       "yuv420p", out.string()});
  return run && run->status.success();
}

// What the page would see of one batch, and the moment to press cancel.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t ended_before_cancel = 1;
  std::uint64_t last_active = 0;
  bool press = false;
  bool done = false;
  Clock::time_point done_at;
};

struct Round {
  double nothing_left_ms = 0;
  double done_ms = 0;
  std::size_t new_ffmpeg = 0;
  std::size_t new_files = 0;
  std::string load_before;
  std::string load_after;
};

Round run_round(zarvel::AppState& state, const std::vector<zarvel::VideoItem>& videos,
                const fs::path& dest, std::uint64_t ended_before_cancel) {
  Watch watch;
  watch.ended_before_cancel = ended_before_cancel;
  zarvel::EventSink sink([&watch](std::string_view name, const zarvel::Json& payload) {
    std::lock_guard lock(watch.mutex);
    if (name == "batch-done") {
      watch.done = true;
      watch.done_at = Clock::now();
    } else {
      const std::uint64_t index = payload["currentIndex"];
      const std::uint64_t active = payload["activeWorkers"];
      // A clip just taken: one more active worker than the event before.
      if (index >= watch.ended_before_cancel && active > watch.last_active) watch.press = true;
      watch.last_active = active;
    }
    watch.changed.notify_all();
  });

  zarvel::ExportRequest request;
  request.dest_dir = dest.string();
  request.preset_id = "auto";
  request.intensity = 1;
  request.sharpness = zarvel::SharpnessMode::kPrecise;
  request.videos = videos;
  Round round;
  round.load_before = load_average();
  if (auto started = zarvel::start_batch_export(state, sink, request); !started) {
    std::fprintf(stderr, "start_batch_export: %s\n", started.error().c_str());
    std::exit(1);
  }
  {
    std::unique_lock lock(watch.mutex);
    watch.changed.wait(lock, [&] { return watch.press || watch.done; });
    if (watch.done) {
      std::fprintf(stderr, "the batch ended before the cancel\n");
      std::exit(1);
    }
  }
  const std::set<pid_t> ffmpeg_at_press = ffmpeg_children();
  const std::set<std::string> files_at_press = hidden_files(dest);
  const Clock::time_point pressed = Clock::now();
  zarvel::cancel_batch_export(state);

  std::set<pid_t> new_ffmpeg;
  std::set<std::string> new_files;
  while (true) {
    const Clock::time_point now = Clock::now();
    const auto ffmpeg = ffmpeg_children();
    const auto files = hidden_files(dest);
    for (pid_t pid : ffmpeg) {
      if (!ffmpeg_at_press.contains(pid)) new_ffmpeg.insert(pid);
    }
    for (const auto& file : files) {
      if (!files_at_press.contains(file)) new_files.insert(file);
    }
    bool done = false;
    {
      std::lock_guard lock(watch.mutex);
      done = watch.done;
    }
    // The first check after batch-done that finds nothing: the batch makes
    // nothing more once it has ended.
    if (done && ffmpeg.empty() && files.empty()) {
      round.nothing_left_ms = ms_between(pressed, now);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  round.done_ms = ms_between(pressed, watch.done_at);
  round.new_ffmpeg = new_ffmpeg.size();
  round.new_files = new_files.size();
  round.load_after = load_average();
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int clips = argc > 2 ? std::atoi(argv[2]) : 8;
  const std::uint64_t ended_before_cancel = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;

  const fs::path work =
      fs::temp_directory_path() / ("zarvel-cancel-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "clips");
  std::vector<zarvel::VideoItem> videos;
  for (int i = 0; i < clips; ++i) {
    const fs::path clip = work / "clips" / ("clip" + std::to_string(i) + ".mp4");
    if (!make_clip(clip)) {
      std::fprintf(stderr, "cannot make %s\n", clip.c_str());
      return 1;
    }
    char id[8];
    std::snprintf(id, sizeof id, "v%04d", i + 1);
    auto item = zarvel::probe_video(clip, id, "");
    if (!item) {
      std::fprintf(stderr, "cannot probe %s: %s\n", clip.c_str(), item.error().c_str());
      return 1;
    }
    videos.push_back(*item);
  }

  auto server = zarvel::MediaServer::start();
  if (!server) {
    std::fprintf(stderr, "media server: %s\n", server.error().c_str());
    return 1;
  }
  zarvel::AppState state(*server);
  std::printf("clips %d, Automático, cancel when a clip is taken after %llu ended\n", clips,
              static_cast<unsigned long long>(ended_before_cancel));
  std::printf(
      "round | click -> nothing left (ms) | click -> batch-done (ms) | new ffmpeg | "
      "new hidden files | load before | load after\n");
  std::vector<double> figures;
  for (int r = 1; r <= rounds; ++r) {
    const fs::path dest = work / ("out" + std::to_string(r));
    Round round = run_round(state, videos, dest, ended_before_cancel);
    figures.push_back(round.nothing_left_ms);
    std::printf("%d | %.0f | %.0f | %zu | %zu | %s | %s\n", r, round.nothing_left_ms, round.done_ms,
                round.new_ffmpeg, round.new_files, round.load_before.c_str(),
                round.load_after.c_str());
    std::fflush(stdout);
    fs::remove_all(dest);
  }
  std::sort(figures.begin(), figures.end());
  std::printf("median click -> nothing left: %.0f ms\n", figures[figures.size() / 2]);
  fs::remove_all(work);
  return 0;
}
