// What the looks cost: the automatic analysis against the bare ffmpeg run it
// wraps (at 1080p and 2160p, for a 10 s and a 10 min clip), and the export
// speed of a 1080p60 source through each look's chain with libx264 "fast".
// Clips are generated into a temporary folder and removed at the end.
//
// Usage: looks_bench [analysis repetitions, default 15] [all|analysis|export]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "filters/blend.h"
#include "filters/filter_chain.h"
#include "filters/presets.h"
#include "media/analysis.h"
#include "media/tools.h"

namespace fs = std::filesystem;
using namespace zarvel;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the vector by value so the sort leaves the caller's samples alone. For an even count it
// returns the upper middle: sorted {1, 2, 3, 4} gives index 2, so 3. It needs at least one value,
// which main guarantees by keeping repetitions at 1 or more.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Any failure ends the whole bench. If the program ran, its stderr is printed; if it could not be
// launched, the launch error is printed.
void run_or_die(const std::string& program, const std::vector<std::string>& args) {
  auto run = run_collect(program, args);
  if (!run || !run->status.success()) {
    std::fprintf(stderr, "failed: %s %s\n", program.c_str(),
                 run ? run->err.c_str() : run.error().c_str());
    std::exit(1);
  }
}

// A 10 s segment encoded once, then copied end to end: long clips for the
// price of a short one. Keyframes every 2 s, like a camera's.
fs::path make_clip(const fs::path& dir, const std::string& name, const std::string& size, int fps,
                   int seconds) {
  const std::string ffmpeg = find_binary("ffmpeg");
  const fs::path segment = dir / (name + "-segment.mp4");
  // The keyframe interval is two seconds of frames: at 30 fps, -g is 60.
  run_or_die(ffmpeg, {"-y", "-v", "error", "-f", "lavfi", "-i",
                      "testsrc2=s=" + size + ":r=" + std::to_string(fps) + ":d=10", "-c:v",
                      "libx264", "-preset", "ultrafast", "-g", std::to_string(2 * fps), "-pix_fmt",
                      "yuv420p", segment.string()});
  const fs::path out = dir / (name + ".mp4");
  // A 10 s clip is the segment itself, renamed, so no concat step runs.
  if (seconds == 10) {
    fs::rename(segment, out);
    return out;
  }
  const fs::path list = dir / (name + ".txt");
  {
    std::ofstream text(list);
    // One list entry per whole 10 s: 600 s gives 60 entries. The count rounds down, so a 65 s
    // request gives 60 s.
    for (int i = 0; i < seconds / 10; ++i) text << "file '" << segment.string() << "'\n";
  }
  // -safe 0 lets the concat demuxer take the absolute path in the list. -c copy joins the copies
  // without re-encoding, which is why a long clip costs one short encode.
  run_or_die(ffmpeg, {"-y", "-v", "error", "-f", "concat", "-safe", "0", "-i", list.string(), "-c",
                      "copy", out.string()});
  fs::remove(segment);
  fs::remove(list);
  return out;
}

// Only the id, path and duration are set; every other field keeps its default.
VideoItem item_for(const fs::path& path, double duration) {
  VideoItem item;
  item.id = "v0001";
  item.path = path.string();
  item.duration_sec = duration;
  return item;
}

// CPU seconds used so far by this process or by its waited-for children.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  // Turns a timeval into seconds: 2 s plus 500000 us gives 2.5.
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(usage.ru_utime) + sec(usage.ru_stime);
}

struct Sample {
  double wall = 0;
  double cpu = 0;  // ffmpeg's own plus ours
};

template <class Fn>
Sample measure(Fn&& run) {
  // Both counters are read before the run, so the sample's CPU figure is the growth of this
  // process's time plus its children's.
  const double self = cpu_seconds(RUSAGE_SELF), children = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  run();
  Sample s;
  s.wall = seconds_since(start);
  s.cpu = (cpu_seconds(RUSAGE_SELF) - self) + (cpu_seconds(RUSAGE_CHILDREN) - children);
  return s;
}

// The runs alternate in A-B-B-A order so that both see the same machine load.
void bench_analysis(const char* label, const fs::path& clip, double duration, int repetitions) {
  const std::string ffmpeg = find_binary("ffmpeg");
  const VideoItem item = item_for(clip, duration);
  const std::vector<std::string> args = analysis_args(item);
  std::vector<double> wrapped_wall, bare_wall, wrapped_cpu, bare_cpu;
  auto wrapped = [&] {
    Sample s = measure([&] {
      AutoAnalysis result = analyze_video_auto(item, ffmpeg);
      if (result.avg_luma == 118.0f && result.contrast_spread == 187.0f) {
        std::fprintf(stderr, "analysis of %s fell back to defaults\n", label);
      }
    });
    wrapped_wall.push_back(s.wall);
    wrapped_cpu.push_back(s.cpu);
  };
  auto bare = [&] {
    Sample s = measure([&] {
      if (!run_collect(ffmpeg, args)) std::exit(1);
    });
    bare_wall.push_back(s.wall);
    bare_cpu.push_back(s.cpu);
  };
  (void)analyze_video_auto(item, ffmpeg);  // warm the file cache
  for (int i = 0; i < repetitions; ++i) {
    // Even passes run the wrapper first and odd passes run bare ffmpeg first. With 3 repetitions
    // the order is W B, B W, W B.
    if (i % 2 == 0) {
      wrapped();
      bare();
    } else {
      bare();
      wrapped();
    }
  }
  // Medians are kept in seconds and printed as milliseconds. A ratio above 1 means
  // analyze_video_auto cost more than the bare ffmpeg run.
  const double ww = median(wrapped_wall), bw = median(bare_wall);
  const double wc = median(wrapped_cpu), bc = median(bare_cpu);
  std::printf("| %s | %.0f | %.0f | %.3f | %.0f | %.0f | %.3f |\n", label, ww * 1000, bw * 1000,
              ww / bw, wc * 1000, bc * 1000, wc / bc);
  std::fflush(stdout);
}

// The wrapper's own work besides the run: reading ffmpeg's output and
// applying the rules, timed on the output of a real run.
void bench_reading(const fs::path& clip, double duration) {
  // ffmpeg runs once here. The loop below only parses its captured output, so process time is left
  // out of the figure.
  auto run = run_collect(find_binary("ffmpeg"), analysis_args(item_for(clip, duration)));
  if (!run) std::exit(1);
  const VideoItem item = item_for(clip, duration);
  constexpr int kRounds = 20000;
  float sink = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // Adding each gamma into sink keeps the result in use. A total of zero is flagged in the
    // printout.
    sink += analysis_from_means(item, read_signalstats(run->out)).params.gamma;
  }
  // Time per clip is the total over 20000 rounds: 0.4 s gives 20 us.
  const double each = seconds_since(start) / kRounds;
  std::printf("\nReading %zu bytes of ffmpeg output and applying the rules: %.1f us per clip%s\n",
              run->out.size(), each * 1e6, sink == 0 ? " (no values?)" : "");
}

void bench_export(const fs::path& source, const fs::path& dir, int frames) {
  const std::string ffmpeg = find_binary("ffmpeg");
  const fs::path out = dir / "export.mp4";
  struct Row {
    std::string name;
    std::string vf;
  };
  // The first row is a chain built from default FilterParams. It is the baseline that every look's
  // row is set against.
  std::vector<Row> rows = {
      {"(neutral chain)", build_ffmpeg_vf(FilterParams{}, false, false, FpsPlan{30, false})}};
  for (const FilterPreset& look : catalog()) {
    rows.push_back(
        {look.id, build_ffmpeg_vf(blend_params(look.params, 1.0f, SharpnessMode::kPrecise), false,
                                  false, FpsPlan{30, false})});
  }
  // Rounds over all looks, best round kept: the machine's load varies.
  constexpr int kRounds = 3;
  // Each slot starts far above any real time, so the first round's measurement always replaces it.
  std::vector<double> best(rows.size(), 1e30);
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < rows.size(); ++i) {
      auto start = Clock::now();
      run_or_die(ffmpeg,
                 {"-y",   "-hide_banner", "-loglevel",  "error",     "-i",       source.string(),
                  "-vf",  rows[i].vf,     "-c:v",       "libx264",   "-preset",  "fast",
                  "-crf", "22",           "-maxrate",   "8M",        "-bufsize", "16M",
                  "-an",  "-movflags",    "+faststart", out.string()});
      // The time covers the whole ffmpeg process, including its start-up and the write of the
      // output file.
      best[i] = std::min(best[i], seconds_since(start));
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    // Speed counts source frames per second of wall time: 600 frames in 4 s prints 150.0.
    std::printf("| %s | %.1f | %.2f |\n", rows[i].name.c_str(), frames / best[i], best[i]);
  }
  fs::remove(out);
}

// Only the 1- and 5-minute averages are read from /proc/loadavg.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " / " + five;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or zero argument becomes 0 through atoi, and max raises it to 1.
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  // Any other value for part turns off both sections. The temporary folder is still made and
  // removed.
  const std::string part = argc > 2 ? argv[2] : "all";
  const bool analysis = part == "all" || part == "analysis";
  const bool export_cost = part == "all" || part == "export";
  // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable array and not a
  // string literal.
  char pattern[] = "/tmp/looks-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;

  if (analysis) {
    std::printf("Generating clips in %s ...\n", dir.c_str());
    const fs::path hd60 = make_clip(dir, "hd-60s", "1920x1080", 30, 60);
    const fs::path uhd60 = make_clip(dir, "uhd-60s", "3840x2160", 30, 60);
    const fs::path hd10 = make_clip(dir, "hd-10s", "1920x1080", 30, 10);
    const fs::path hd600 = make_clip(dir, "hd-10min", "1920x1080", 30, 600);

    std::printf("\nAutomatic analysis, median of %d runs each (load average at start: %s)\n\n",
                repetitions, load_average().c_str());
    std::printf(
        "| clip | analyze_video_auto wall (ms) | bare ffmpeg wall (ms) | wall ratio | "
        "analyze_video_auto CPU (ms) | bare ffmpeg CPU (ms) | CPU ratio |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    bench_analysis("1920x1080, 60 s", hd60, 60, repetitions);
    bench_analysis("3840x2160, 60 s", uhd60, 60, repetitions);
    bench_analysis("1920x1080, 10 s", hd10, 10, repetitions);
    bench_analysis("1920x1080, 10 min", hd600, 600, repetitions);
    bench_reading(hd60, 60);
    // Each clip is deleted once it has been measured, so the analysis clips do not share the
    // folder with the export source.
    fs::remove(hd60);
    fs::remove(uhd60);
    fs::remove(hd10);
    fs::remove(hd600);
  }
  if (export_cost) {
    // 10 s at 60 fps gives the 600 frames passed to bench_export below. Its chains use a 30 fps
    // plan, so output holds half as many frames.
    const fs::path source = make_clip(dir, "hd60fps", "1920x1080", 60, 10);
    std::printf("\nExport of 10 s of 1920x1080 at 60 fps (600 frames) to 30 fps, libx264 fast\n\n");
    std::printf("(load average at start: %s)\n\n", load_average().c_str());
    std::printf("Best of 3 rounds\n\n| look | source frames/s | seconds |\n|---|---|---|\n");
    bench_export(source, dir, 600);
  }
  fs::remove_all(dir);
  return 0;
}
