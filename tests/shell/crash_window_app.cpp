// The application as it ships (src/run.cpp's start-up, window, page and end),
// for the window test of a page that keeps dying
// (tests/page/real_window.test.mjs), with two differences: the page's deaths
// count over a day, so that slow starts of its process on a loaded machine
// cannot spread them beyond the window; and batches run FFMPEG.
//
// Usage: zarvel_crash_window_app FFMPEG
#include <chrono>
#include <string>

#include "run.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  zarvel::AppContext context = zarvel::app_context();
  context.page_death_window = std::chrono::hours(24);
  zarvel::CommandTools tools;
  const std::string ffmpeg = argv[1];
  tools.batch.tools.locate_ffmpeg = [ffmpeg] { return ffmpeg; };
  zarvel::run(tools, context);
}
