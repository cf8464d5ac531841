// What the batch tests share: generated source clips with the VideoItem the
// probe would give them, a recorded batch run, the outputs probed with the
// real ffprobe, the ffmpeg children of this process, and a check that no
// source file was touched.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "export/run_batch.h"
#include "media/probe.h"
#include "recording_sink.h"
#include "support/test_support.h"

namespace zarvel::testing {

namespace fs = std::filesystem;

// The pids of this process's children whose command name is `name`.
inline std::vector<pid_t> child_processes(const std::string& name) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // "pid (comm) state ppid ..."; comm may hold blanks, so parse from the ')'.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == self && comm == name) found.push_back(std::stoi(pid_text));
  }
  return found;
}

// Files of a folder by name, hidden ones included.
inline std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct ProbedOutput {
  bool ok = false;
  std::string codec;
  int width = 0;
  int height = 0;
  std::string frame_rate;
  int video_streams = 0;
  int audio_streams = 0;
  double duration = 0;
  std::string format;
  std::string comment;
  bool fast_start = false;  // the "moov" box comes before "mdat"
};

// Top-level MP4 boxes in file order.
inline std::vector<std::string> mp4_boxes(const fs::path& file) {
  const std::string bytes = read_file(file);
  std::vector<std::string> boxes;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    std::uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
    boxes.push_back(bytes.substr(at + 4, 4));
    if (size == 1 && at + 16 <= bytes.size()) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
    }
    if (size < 8) break;
    at += size;
  }
  return boxes;
}

inline ProbedOutput probe_output(const fs::path& file) {
  ProbedOutput out;
  std::string text;
  if (run_program({"ffprobe", "-v", "error", "-print_format", "json", "-show_streams",
                   "-show_format", file.string()},
                  &text) != 0) {
    return out;
  }
  auto doc = parse_json(text);
  if (!doc) return out;
  out.ok = true;
  for (const auto& stream : (*doc)["streams"]) {
    if (stream.value("codec_type", "") == "audio") ++out.audio_streams;
    if (stream.value("codec_type", "") != "video") continue;
    ++out.video_streams;
    out.codec = stream.value("codec_name", "");
    out.width = stream.value("width", 0);
    out.height = stream.value("height", 0);
    out.frame_rate = stream.value("r_frame_rate", "");
  }
  const auto& format = (*doc)["format"];
  out.format = format.value("format_name", "");
  out.duration = std::stod(format.value("duration", "0"));
  if (format.contains("tags")) out.comment = format["tags"].value("comment", "");
  auto boxes = mp4_boxes(file);
  auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  out.fast_start = moov != boxes.end() && mdat != boxes.end() && moov < mdat;
  return out;
}

// True when ffmpeg decodes the whole file without a single complaint.
inline bool decodes_cleanly(const fs::path& file) {
  std::string errors;
  int code = run_program(
      {"sh", "-c", "ffmpeg -nostdin -v error -i \"$1\" -f null - 2>&1", "sh", file.string()},
      &errors);
  EXPECT_EQ(errors, "") << file;
  return code == 0 && errors.empty();
}

// A source clip to generate.
struct SourceClip {
  std::string name;
  ClipSpec spec;
};

class BatchTest : public ::testing::Test {
 protected:
  fs::path dest() const { return root_ / "exports" / "today"; }

  // Generates the clip and probes it as the folder scan would.
  VideoItem add_clip(const SourceClip& clip) {
    const fs::path path = root_ / "in" / clip.name;
    fs::create_directories(path.parent_path());
    make_clip(path, clip.spec);
    return add_source(path);
  }

  VideoItem add_source(const fs::path& path) {
    auto item = probe_video(path, "v" + zero_pad(sources_.size() + 1, 4), "");
    EXPECT_TRUE(item.ok()) << item.error();
    sources_[path] = file_checksum(path);
    return item.ok() ? *item : VideoItem{};
  }

  ExportRequest request(std::vector<VideoItem> videos, std::string preset = "esporte_vivo") {
    ExportRequest req;
    req.dest_dir = dest().string();
    req.preset_id = std::move(preset);
    req.intensity = 0.8f;
    req.sharpness = SharpnessMode::kPrecise;
    req.videos = std::move(videos);
    return req;
  }

  // Runs a batch to its end on this thread; `on_event_` sees every event
  // after it was recorded, on the thread that sent it.
  void run(ExportRequest req, const BatchTools& tools = {}) {
    EventSink recording = recorder_.sink();
    EventSink sink([&](std::string_view name, const Json& payload) {
      recording.emit(name, payload);
      if (on_event_) on_event_(name, payload);
    });
    run_batch(sink, std::move(req), cancel_, tools);
  }

  std::vector<RecordedEvent> progress_events() const { return recorder_.named("batch-progress"); }

  // The one batch-done, which must be the last event.
  Json done() const {
    auto events = recorder_.events();
    EXPECT_FALSE(events.empty());
    if (events.empty()) return Json::object();
    EXPECT_EQ(events.back().name, "batch-done");
    EXPECT_EQ(recorder_.named("batch-done").size(), 1u);
    return events.back().payload;
  }

  void expect_no_leftovers() {
    EXPECT_TRUE(child_processes("ffmpeg").empty()) << "an ffmpeg child is still there";
    for (const auto& name : folder_names(dest())) {
      EXPECT_FALSE(name.ends_with(".tmp.mp4")) << "temporary file left: " << name;
    }
  }

  void TearDown() override {
    for (const auto& [path, sum] : sources_) {
      EXPECT_EQ(file_checksum(path), sum) << "source changed: " << path;
    }
  }

  TempDir temp_;
  fs::path root_ = temp_.path();
  EventRecorder recorder_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::map<fs::path, std::uint64_t> sources_;
  std::function<void(std::string_view, const Json&)> on_event_;
};

}  // namespace zarvel::testing
