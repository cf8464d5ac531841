// Cost of probe_video against ffprobe's own runs on the same clips.
//
//   probe_bench [clips=100] [rounds=1]
//
// Generates the clips with ffmpeg (varied sizes, rates, audio, tags) in a
// temporary folder, warms the file cache with one untimed pass, then times,
// clip by clip and in alternating order, the bare ffprobe run (same
// arguments, output to /dev/null) and probe_video. Also times the in-process
// part alone (find_binary, stat, JSON parse, item assembly, slow-motion
// check) on the captured ffprobe outputs.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.h"
#include "media/probe.h"
#include "media/tools.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using zarvel::Json;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ffprobe as a shell would run it: nothing read, output thrown away.
bool run_bare(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool make_clip(const std::filesystem::path& out, int index) {
  static const char* const kSizes[] = {"320x240", "240x320", "640x360", "1280x720"};
  static const char* const kRates[] = {"25", "30", "60", "120"};
  std::vector<std::string> args = {
      "-y",
      "-v",
      "error",
      "-f",
      "lavfi",
      "-i",
      std::string("testsrc2=s=") + kSizes[index % 4] + ":r=" + kRates[(index / 4) % 4] + ":d=0.3"};
  const bool audio = index % 3 == 0;
  if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=d=0.3"});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (audio) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
  if (index % 5 == 0) args.insert(args.end(), {"-metadata", "comment=Zarvel slow-motion 50%"});
  if (index % 7 == 0) args.insert(args.end(), {"-color_trc", "arib-std-b67"});
  args.push_back(out.string());
  auto run = zarvel::run_collect("ffmpeg", args);
  return run.ok() && run->status.success();
}

}  // namespace

int main(int argc, char** argv) {
  const int clip_count = argc > 1 ? std::atoi(argv[1]) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  std::string pattern = (std::filesystem::temp_directory_path() / "probe-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const std::filesystem::path dir = pattern;

  std::vector<std::filesystem::path> clips;
  auto made = Clock::now();
  for (int i = 0; i < clip_count; ++i) {
    clips.push_back(dir / ("clip" + std::to_string(i) + ".mp4"));
    if (!make_clip(clips.back(), i)) {
      std::fprintf(stderr, "ffmpeg failed for clip %d\n", i);
      return 1;
    }
  }
  std::printf("clips: %d generated in %.1f s\n", clip_count, seconds_since(made));

  const std::string ffprobe = zarvel::find_binary("ffprobe");
  std::vector<std::string> outputs;
  for (const auto& clip : clips) {  // warm-up, and the outputs for the in-process timing
    auto run = zarvel::run_collect(ffprobe, zarvel::ffprobe_arguments(clip));
    outputs.push_back(run.ok() ? run->out : "");
  }

  double bare_total = 0, probe_total = 0;
  for (int round = 1; round <= rounds; ++round) {
    double bare = 0, probe = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
      auto time_bare = [&] {
        auto start = Clock::now();
        if (!run_bare(ffprobe, zarvel::ffprobe_arguments(clips[i]))) std::exit(2);
        bare += seconds_since(start);
      };
      auto time_probe = [&] {
        auto start = Clock::now();
        auto item = zarvel::probe_video(clips[i], "v0001", "http://127.0.0.1:1/video/v0001");
        probe += seconds_since(start);
        if (!item.ok()) std::exit(3);
      };
      if ((i + round) % 2 == 0) {
        time_bare();
        time_probe();
      } else {
        time_probe();
        time_bare();
      }
    }
    std::printf("round %d: ffprobe %.3f s, probe_video %.3f s, ratio %.4f (%+.2f %%)\n", round,
                bare, probe, probe / bare, (probe / bare - 1) * 100);
    bare_total += bare;
    probe_total += probe;
  }
  std::printf(
      "all rounds: ffprobe %.3f s (%.2f ms/clip), probe_video %.3f s (%.2f ms/clip), "
      "ratio %.4f (%+.2f %%)\n",
      bare_total, bare_total * 1000 / (rounds * clip_count), probe_total,
      probe_total * 1000 / (rounds * clip_count), probe_total / bare_total,
      (probe_total / bare_total - 1) * 100);

  // The part that is ours alone: everything probe_video does but the run.
  const int repeats = 20;
  auto start = Clock::now();
  size_t checksum = 0;
  for (int r = 0; r < repeats; ++r) {
    for (size_t i = 0; i < clips.size(); ++i) {
      std::string tool = zarvel::find_binary("ffprobe");
      auto size = std::filesystem::file_size(clips[i]);
      Json document = Json::parse(outputs[i], nullptr, false);
      auto item = zarvel::item_from_probe(document, clips[i], size, "v0001", "u");
      checksum += item.width + tool.size();
    }
  }
  std::printf("in-process work alone: %.1f us/clip (checksum %zu)\n",
              seconds_since(start) * 1e6 / (repeats * clip_count), checksum);

  std::filesystem::remove_all(dir);
  return 0;
}
