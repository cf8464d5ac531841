// The application as it ships (src/run.cpp's start-up, window, page and end),
// running the given ffmpeg and ffprobe, for the window tests that close the
// window while a command runs one of them (tests/page/closing_window.test.mjs).
//
// Usage: zarvel_tools_window_app FFMPEG FFPROBE
#include <filesystem>
#include <string>
#include <utility>

#include "media/probe.h"
#include "run.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string ffmpeg = argv[1];
  const std::string ffprobe = argv[2];
  zarvel::CommandTools tools;
  tools.probe = [ffprobe](const std::filesystem::path& path, std::string id, std::string url) {
    return zarvel::probe_video_with(ffprobe, path, std::move(id), std::move(url));
  };
  tools.ffmpeg = ffmpeg;
  tools.preview.ffmpeg = ffmpeg;
  tools.batch.tools.locate_ffmpeg = [ffmpeg] { return ffmpeg; };
  zarvel::run(tools);
}
