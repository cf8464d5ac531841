// Clients written by others (curl, ffprobe, ffmpeg) read registered clips
// through the media server and must see exactly what the file holds.
#include <gtest/gtest.h>

#include "common/json.h"
#include "stream/media_server.h"
#include "support/test_support.h"

namespace zarvel {
namespace {

namespace fs = std::filesystem;
using testing::run_program;
using testing::TempDir;

// Makes one clip for the whole suite, since making it runs ffmpeg. Each test gets a fresh server
// with that clip registered as v0001.
class RealClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Allocated in SetUpTestSuite and deleted in TearDownTestSuite, so the folder and clip outlive
    // every test of the suite.
    dir_ = new TempDir;
    // No fast start: the index sits at the end, so readers must seek by range.
    testing::make_clip(clip(),
                       {.width = 320, .height = 240, .fps = 30, .seconds = 0.8, .audio = true});
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path clip() { return *dir_ / "race clip.mp4"; }

  void SetUp() override {
    auto started = MediaServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    server_.emplace(std::move(*started));
    // register_media returns the URL that the outside clients open.
    url_ = server_->register_media("v0001", clip());
  }

  static TempDir* dir_;
  std::optional<MediaServer> server_;
  std::string url_;
};
TempDir* RealClientsTest::dir_ = nullptr;

TEST_F(RealClientsTest, CurlGetsTheSameBytesWholeAndByRange) {
  const std::string file = testing::read_file(clip());
  ASSERT_GT(file.size(), 2000u);
  struct Case {
    std::string range;  // empty: whole file
    std::string expected;
  };
  // Ranges in the form curl's -r takes: open-ended, a closed 1000-byte span, the last 500 bytes,
  // and a span past the end that must be cut to the last 10 bytes.
  const Case cases[] = {
      {"", file},
      {"0-", file},
      {"100-1099", file.substr(100, 1000)},
      {"-500", file.substr(file.size() - 500)},
      {std::to_string(file.size() - 10) + "-" + std::to_string(file.size() + 1000),
       file.substr(file.size() - 10)},
  };
  for (const Case& c : cases) {
    TempDir out;
    std::vector<std::string> argv = {"curl", "-sS", "--fail", "-o", (out / "got").string()};
    // Without -r, curl sends no Range header and gets the whole body.
    if (!c.range.empty()) argv.insert(argv.end(), {"-r", c.range});
    argv.push_back(url_);
    std::string log;
    ASSERT_EQ(run_program(argv, &log), 0) << c.range << ": " << log;
    EXPECT_EQ(testing::read_file(out / "got"), c.expected) << "range " << c.range;
  }

  std::string head;
  // -I sends a HEAD request, and its headers must still give the full file length.
  ASSERT_EQ(run_program({"curl", "-sS", "-I", url_}, &head), 0) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(file.size()) + "\r\n"), std::string::npos)
      << head;
}

Json probe(const std::string& input) {
  std::string out;
  EXPECT_EQ(
      run_program({"ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", input},
                  &out),
      0)
      << out;
  Json parsed = Json::parse(out, nullptr, false);
  // Drops format.filename, which differs between a file path and a URL, so the rest of the output
  // can be compared whole.
  if (parsed.contains("format")) parsed["format"].erase("filename");
  return parsed;
}

TEST_F(RealClientsTest, FfprobeSeesTheSameClipThroughTheStreamAddress) {
  Json from_file = probe(clip().string());
  ASSERT_TRUE(from_file.contains("streams")) << from_file.dump();
  EXPECT_EQ(probe(url_), from_file);
}

TEST_F(RealClientsTest, FfmpegSeekingThroughTheStreamDecodesTheSameFrames) {
  // framemd5 prints one hash line per decoded frame. Seeking to 0.5 s through the URL needs range
  // reads, and its 3 frames must match those decoded from the file.
  auto frames_md5 = [](const std::string& input) {
    std::string out;
    EXPECT_EQ(run_program({"ffmpeg", "-v", "error", "-ss", "0.5", "-i", input, "-map", "0:v",
                           "-frames:v", "3", "-f", "framemd5", "-"},
                          &out),
              0)
        << out;
    return out;
  };
  std::string from_file = frames_md5(clip().string());
  // Requires hash lines to be present, so an empty output cannot match another empty output.
  ASSERT_NE(from_file.find(", "), std::string::npos) << from_file;
  EXPECT_EQ(frames_md5(url_), from_file);
}

}  // namespace
}  // namespace zarvel
