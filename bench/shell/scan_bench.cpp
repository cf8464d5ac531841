// scan_folder on 200 generated clips through the real shell and the real
// command table, against the same ffprobe runs one after the other and under
// `xargs -P 8`; and, while the scan runs, the window's longest gap between
// two painted frames and the slowest answer of a shell operation. Run under
// Xvfb: xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/shell/shell_scan_bench [clips] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/commands/command_table.h"
#include "common/process.h"
#include "media/probe.h"
#include "media/tools.h"
#include "page_test_harness.h"

using namespace zarvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Wall time since start on the steady clock, in seconds as a double, so rounds can be summed and
// divided.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Eight threads split the clips by stride: thread t makes indices t, t+8, t+16 and so on, so with
// 200 clips thread 0 makes 0, 8, …, 192. Each ffmpeg result is discarded, so main lists whatever
// files exist rather than trusting count.
void make_clips(const fs::path& dir, int count) {
  std::vector<std::thread> makers;
  for (int t = 0; t < 8; ++t) {
    makers.emplace_back([&, t] {
      for (int i = t; i < count; i += 8) {
        char name[32];
        // Three-digit zero padding keeps name order equal to index order up to 999 (clip007 sorts
        // before clip010).
        std::snprintf(name, sizeof name, "clip%03d.mp4", i);
        // Indices 0, 3, 6, … get 60 fps and the rest 30 fps.
        int fps = i % 3 == 0 ? 60 : 30;
        (void)run_collect(
            "ffmpeg", {"-y", "-v", "error", "-f", "lavfi", "-i",
                       "testsrc2=s=640x360:r=" + std::to_string(fps) + ":d=0.5", "-c:v", "libx264",
                       "-preset", "ultrafast", "-pix_fmt", "yuv420p", (dir / name).string()});
      }
    });
  }
  // Joining every maker before returning means all clips are on disk before main lists the folder.
  for (auto& maker : makers) maker.join();
}

}  // namespace

int main(int argc, char** argv) {
  int clips = argc > 1 ? std::atoi(argv[1]) : 200;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  // The process id in the folder name keeps two runs at once from sharing a folder.
  fs::path dir = fs::temp_directory_path() / ("zarvel-scan-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  make_clips(dir, clips);
  std::vector<fs::path> files;
  for (auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::string ffprobe = find_binary("ffprobe");

  // xargs gets the very same arguments, the path last.
  std::vector<std::string> args = ffprobe_arguments("X");
  // Dropping the "X" placeholder leaves only the flags; xargs -n 1 appends one file name per run.
  args.pop_back();
  // Inside sh -c, "$0" is the first operand after the script, here the folder; -d '\n' splits only
  // on newlines, and -P 8 runs eight ffprobe processes at a time.
  std::string xargs = "ls -1 \"$0\"/*.mp4 | xargs -d '\\n' -P 8 -n 1 " + ffprobe;
  for (auto& a : args) xargs += " " + a;
  xargs += " > /dev/null";

  auto server = MediaServer::start();
  // AppState takes the server by move and is shared through the pointer with the scan_folder
  // handler of every round.
  auto state = std::make_shared<AppState>(std::move(*server));
  (void)run_collect("sh", {"-c", xargs, dir.string()});  // warms the file cache

  std::printf("%d clips, %d rounds\n", clips, rounds);
  for (int round = 1; round <= rounds; ++round) {
    auto start = Clock::now();
    for (auto& file : files) {
      auto run_args = ffprobe_arguments(file);
      (void)run_collect(ffprobe, run_args);
    }
    // This loop runs each ffprobe to completion before the next starts, giving the one-by-one
    // baseline.
    double sequential = seconds_since(start);

    start = Clock::now();
    (void)run_collect("sh", {"-c", xargs, dir.string()});
    double parallel = seconds_since(start);

    double scan_seconds = 0;
    testing::PageTest test;
    test.watchdog_seconds = 900;
    // The handler rebuilds the call with the shared state attached so handle_command reaches the
    // app's data; only that back-end work is timed, and scan_seconds is read after test.run
    // returns.
    test.thread_commands["scan_folder"] = [&](shell::CommandCall& call) {
      shell::CommandCall own(call.name(), call.args(), call.take_responder(), call.app(),
                             std::any(state));
      auto began = Clock::now();
      handle_command(own);
      scan_seconds = seconds_since(began);
    };
    // The page first records two idle seconds of frame gaps as a floor, then during the scan
    // chains requestAnimationFrame for the longest frame gap and calls z.window.title every 5 ms
    // for the slowest answer.
    test.script = "const dir = " + json_text(Json(dir.string())) + R"(;
      let scanning = true, last = performance.now(), frameGap = 0, opWorst = 0;
      const frames = () => {
        const now = performance.now();
        frameGap = Math.max(frameGap, now - last);
        last = now;
        if (scanning) requestAnimationFrame(frames);
      };
      const pings = async () => {
        while (scanning) {
          const t = performance.now();
          await z.window.title();
          opWorst = Math.max(opWorst, performance.now() - t);
          await new Promise((r) => setTimeout(r, 5));
        }
      };
      // The same measure for two seconds with nothing running: the floor.
      await new Promise((r) => requestAnimationFrame(r));
      last = performance.now();
      requestAnimationFrame(frames);
      await new Promise((r) => setTimeout(r, 2000));
      const idleGap = frameGap;
      frameGap = 0;
      const pinging = pings();
      const items = await z.invoke('scan_folder', { path: dir });
      scanning = false;
      await pinging;
      return { items: items.length, frameGap, opWorst, idleGap };)";
    testing::PageOutcome outcome = test.run();
    if (!outcome.finished || !outcome.error.empty()) {
      std::fprintf(stderr, "bench page failed: %s\n", outcome.error.c_str());
      return 1;
    }
    const Json& r = outcome.result;
    // The scan is compared with the faster baseline: scan 1.2 s, one by one 4.0 s and xargs 0.8 s
    // give 1.2 / 0.8 = 1.5.
    std::printf(
        "round %d: ffprobe one by one %.3f s, xargs -P 8 %.3f s, scan_folder %.3f s (%d items)"
        " -> scan / best %.3f; window: longest frame gap %.1f ms (idle %.1f ms), slowest operation"
        " %.1f ms\n",
        round, sequential, parallel, scan_seconds, r["items"].get<int>(),
        scan_seconds / std::min(sequential, parallel), r["frameGap"].get<double>(),
        r["idleGap"].get<double>(), r["opWorst"].get<double>());
    // Flushing prints each round's line as soon as it is done, even when stdout goes to a pipe.
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
