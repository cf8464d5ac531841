/*
 * Exercises MediaServer::create_preview_proxy from start to finish. Each test makes a clip with
 * ffmpeg, registers it, asks for a preview copy with options whose temp_dir is a private temporary
 * folder, then checks three things: the file in the per-user copies folder, its streams as ffprobe
 * sees them, and what the server returns for the id with `_proxy` appended. Shell scripts passed
 * as the ffmpeg option fail, die or stall, to check that such runs leave no file and register
 * nothing. preview_copy_key, preview_copy_file_name and read_source_state are also tested on their
 * own, since they build the copy's name.
 */
#include "stream/preview_proxy.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <functional>
#include <future>

#include <regex>

#include "common/json.h"
#include "http_client.h"
#include "stream/media_server.h"
#include "support/test_support.h"

namespace zarvel {
namespace {

namespace fs = std::filesystem;
using testing::run_program;
using testing::TempDir;

// Filled from ffprobe's JSON; fields stay zero or empty when the probe lists no stream of that
// type.
struct VideoShape {
  int width = 0;
  int height = 0;
  std::string codec;
  std::string pixel_format;
  std::string frame_rate;
  std::string audio_codec;
  double duration = 0;
};

// Runs ffprobe with JSON output. A nonzero exit is recorded as a test failure, but parsing still
// goes on, so the shape may hold only defaults.
VideoShape probe_shape(const fs::path& file) {
  std::string out;
  EXPECT_EQ(run_program({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json",
                         file.string()},
                        &out),
            0)
      << out;
  Json probe = Json::parse(out, nullptr, false);
  VideoShape shape;
  // A later stream of the same type overwrites an earlier one, so with several video streams the
  // last one wins.
  for (const Json& stream : probe.value("streams", Json::array())) {
    if (stream.value("codec_type", "") == "video") {
      shape.width = stream.value("width", 0);
      shape.height = stream.value("height", 0);
      shape.codec = stream.value("codec_name", "");
      shape.pixel_format = stream.value("pix_fmt", "");
      shape.frame_rate = stream.value("r_frame_rate", "");
    } else if (stream.value("codec_type", "") == "audio") {
      shape.audio_codec = stream.value("codec_name", "");
    }
  }
  // ffprobe reports the duration as text, so it is converted with stod; a missing key gives 0.
  shape.duration = std::stod(probe["format"].value("duration", "0"));
  return shape;
}

// Files of the folder whose name contains `part`, hidden ones included.
std::vector<std::string> names_with(const fs::path& dir, std::string_view part) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // Matches anywhere in the name, so `.tmp` also finds names like `x.tmp.mp4`, and an empty
    // `part` lists every entry.
    if (name.find(part) != std::string::npos) names.push_back(name);
  }
  return names;
}

// Every test gets a fresh server and two temporary folders. sources_ holds clips and scripts;
// temp_ is the options' temp_dir, under which the server keeps its per-user copies folder.
class PreviewProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MediaServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    // The server is held in an optional because it exists only after start succeeds; if the ASSERT
    // fails, server_ stays empty.
    server_.emplace(std::move(*started));
    // Pointing temp_dir at a private folder keeps this test's copies apart from other runs, so
    // tests can check every entry in it.
    options_.temp_dir = temp_.path();
  }
  // The URL create_preview_proxy is expected to return, built from the server's port, the id and
  // the server's access token.
  std::string address(const std::string& id) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/video/" + id +
           "?token=" + server_->access_token();
  }
  // This user's folder of copies inside the temporary folder.
  fs::path copies() const { return temp_ / ("zarvel-preview-" + std::to_string(::geteuid())); }
  // Adds the server's token to a raw request and returns the whole raw response, headers included,
  // so tests can compare status lines and bodies byte for byte.
  std::string ask(const std::string& request) {
    return testing::http_exchange(
        server_->port(), testing::authorize(request, server_->port(), server_->access_token()));
  }
  // The copy's file, found through the one name made for `media_id`.
  fs::path only_copy(const std::string& media_id) {
    auto names = names_with(copies(), "zarvel_preview_" + media_id + "_");
    // Exactly one copy per media id is expected. With none, an empty path is returned, so later
    // checks fail instead of indexing past the end.
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? fs::path() : copies() / names[0];
  }

  // Clips and fake tools live here, apart from temp_, so that a listing of the copies folder shows
  // only what the server wrote.
  TempDir sources_;
  TempDir temp_;
  std::optional<MediaServer> server_;
  PreviewProxyOptions options_;
};

TEST_F(PreviewProxyTest, MakesTheCopyOnceAndServesIt) {
  testing::make_clip(sources_ / "clip.mov", {.seconds = 0.5, .audio = true});
  server_->register_media("v0003", sources_ / "clip.mov");

  auto first = server_->create_preview_proxy("v0003", options_);
  ASSERT_TRUE(first.ok()) << first.error();
  // The returned URL names the `_proxy` id, not the source id.
  EXPECT_EQ(*first, address("v0003_proxy"));
  fs::path copy = only_copy("v0003");
  // The name carries the copy key as 16 lowercase hex digits between the media id and `.mp4`.
  EXPECT_TRUE(std::regex_match(copy.filename().string(),
                               std::regex("zarvel_preview_v0003_[0-9a-f]{16}\\.mp4")))
      << copy;
  // After success, no `.tmp` file and no name still holding an unfilled `XXXXXX` template may
  // remain.
  EXPECT_EQ(names_with(copies(), ".tmp").size() + names_with(copies(), "XXXXXX").size(), 0u);

  VideoShape shape = probe_shape(copy);
  // The copy always has H.264 video in yuv420p at 30 fps with AAC audio, whatever the source used.
  EXPECT_EQ(shape.codec, "h264");
  EXPECT_EQ(shape.pixel_format, "yuv420p");
  EXPECT_EQ(shape.frame_rate, "30/1");
  EXPECT_EQ(shape.audio_codec, "aac");
  EXPECT_EQ(shape.width, 320);
  EXPECT_EQ(shape.height, 240);

  const std::string bytes = testing::read_file(copy);
  const std::string served = ask("GET /video/v0003_proxy HTTP/1.1\r\n\r\n");
  // The response must start with these exact headers and end with the file's bytes, so the body is
  // the copy unchanged.
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                                 std::to_string(bytes.size()) + "\r\n"));
  EXPECT_TRUE(served.ends_with(bytes));

  // A second call finds the copy: an ffmpeg that always fails is never run.
  PreviewProxyOptions failing = options_;
  failing.ffmpeg = "/bin/false";
  auto second = server_->create_preview_proxy("v0003", failing);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, *first);
  // Unchanged bytes show that the file was not rewritten either.
  EXPECT_EQ(testing::read_file(copy), bytes);
}

// Each case gives a source size and the expected copy size. 3840x2160 landscape becomes 1280x720,
// 1080x1920 portrait becomes 720x1280, and 640x480 is under both limits and stays. 900x900 square
// is also held to 720x720.
TEST_F(PreviewProxyTest, LimitsTheLongSideOfLandscapeToLinesAndOfPortraitToWidth) {
  struct Case {
    int width, height, copy_width, copy_height;
  };
  for (const Case& c : {Case{3840, 2160, 1280, 720}, Case{1080, 1920, 720, 1280},
                        Case{640, 480, 640, 480}, Case{900, 900, 720, 720}}) {
    // The size is in the id, so each case gets its own copy and a failure message names its case.
    std::string id = "v" + std::to_string(c.width) + "x" + std::to_string(c.height);
    fs::path source = sources_ / (id + ".mp4");
    testing::make_clip(source, {.width = c.width,
                                .height = c.height,
                                .fps = 30,
                                .seconds = 0.1,
                                .source = "color=c=gray"});
    server_->register_media(id, source);
    auto made = server_->create_preview_proxy(id, options_);
    ASSERT_TRUE(made.ok()) << made.error();
    VideoShape shape = probe_shape(only_copy(id));
    EXPECT_EQ(shape.width, c.copy_width) << id;
    EXPECT_EQ(shape.height, c.copy_height) << id;
  }
}

// A 50 s clip at 2 fps must come out longer than 44 s and no longer than 45.1 s, which leaves a
// little room past 45 s.
TEST_F(PreviewProxyTest, KeepsOnlyTheFirstFortyFiveSeconds) {
  testing::make_clip(sources_ / "long.mkv",
                     {.width = 32, .height = 32, .fps = 2, .seconds = 50, .source = "color=c=red"});
  server_->register_media("v0001", sources_ / "long.mkv");
  ASSERT_TRUE(server_->create_preview_proxy("v0001", options_).ok());
  double duration = probe_shape(only_copy("v0001")).duration;
  EXPECT_GT(duration, 44.0);
  EXPECT_LE(duration, 45.1);
}

// The copy key depends on the source's modification time. Changing only the mtime must give a
// second copy name, and the first file is kept.
TEST_F(PreviewProxyTest, ChangedSourceGetsANewCopyAndTheOldOneStays) {
  fs::path source = sources_ / "clip.mp4";
  testing::make_clip(source, {.seconds = 0.2});
  server_->register_media("v0001", source);
  ASSERT_TRUE(server_->create_preview_proxy("v0001", options_).ok());
  fs::path old_copy = only_copy("v0001");

  // Same size, other modification time.
  utimbuf times{1000000000, 1000000000};
  // utime sets both access and modification time to a fixed past value, so the source state
  // changes while the size stays the same.
  ASSERT_EQ(::utime(source.c_str(), &times), 0);
  ASSERT_TRUE(server_->create_preview_proxy("v0001", options_).ok());
  auto names = names_with(copies(), "zarvel_preview_v0001_");
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(fs::exists(old_copy));
}

// Three ways to fail: a source that is not a video, a tool killed after writing part of its
// output, and a tool that cannot be started. None may leave a file in the copies folder, and a
// later good run must still succeed.
TEST_F(PreviewProxyTest, FailedRunsLeaveNothingBehindAndRegisterNothing) {
  testing::write_file(sources_ / "broken.mp4", "this is not a video");
  server_->register_media("v0001", sources_ / "broken.mp4");
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

  auto broken = server_->create_preview_proxy("v0001", options_);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "Não foi possível gerar a prévia compatível deste vídeo.");
  // fs::is_empty throws on a missing path, so this also requires the copies folder to exist after
  // the failed run.
  EXPECT_TRUE(fs::is_empty(copies()));
  // A bare 404 with an empty body shows that the failed id was never registered as a proxy.
  EXPECT_EQ(ask("GET /video/v0001_proxy\r\n\r\n"), not_found);

  // A run cut short after writing part of its output.
  testing::make_clip(sources_ / "good.mp4", {.seconds = 0.2});
  server_->register_media("v0002", sources_ / "good.mp4");
  const fs::path killed = sources_ / "killed-ffmpeg";
  // The script takes its last argument as the output path, writes to it, then SIGKILLs itself. The
  // server therefore sees a death by signal with a partial file to clean up.
  testing::write_file(killed,
                      "#!/bin/sh\nfor last; do :; done\necho partial > \"$last\"\nkill -9 $$\n");
  fs::permissions(killed, fs::perms::owner_all);
  PreviewProxyOptions cut = options_;
  cut.ffmpeg = killed.string();
  auto interrupted = server_->create_preview_proxy("v0002", cut);
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error(), "Não foi possível gerar a prévia compatível deste vídeo.");
  EXPECT_TRUE(fs::is_empty(copies()));

  PreviewProxyOptions absent = options_;
  absent.ffmpeg = (sources_ / "no-such-ffmpeg").string();
  auto not_started = server_->create_preview_proxy("v0002", absent);
  ASSERT_FALSE(not_started.ok());
  // A tool path that does not exist gives a different message, carrying the system error text,
  // from a run that starts and then fails.
  EXPECT_EQ(not_started.error(), "Erro ao gerar prévia leve: No such file or directory");

  // A later call runs the tool again and succeeds.
  auto retried = server_->create_preview_proxy("v0002", options_);
  ASSERT_TRUE(retried.ok()) << retried.error();
  // An empty `part` lists every entry, and only the retried copy is there.
  EXPECT_EQ(names_with(copies(), "").size(), 1u);
}

// The application's way out (the window closed) waits for no copy: the
// ffmpeg of a copy being made ends, its partial file goes, and no copy starts
// after it.
TEST_F(PreviewProxyTest, TheWayOutEndsACopyBeingMadeAndLeavesNothing) {
  testing::make_clip(sources_ / "clip.mp4", {.seconds = 0.2});
  server_->register_media("v0001", sources_ / "clip.mp4");
  const fs::path pid_file = sources_ / "ffmpeg.pid";
  const fs::path stalling = sources_ / "stalling-ffmpeg";
  // The script writes the partial output first. It then publishes its pid by writing a `.new` file
  // and renaming it, so the test never reads a half-written pid. Finally it execs sleep, so that
  // pid is the very process the server must end.
  testing::write_file(stalling,
                      "#!/bin/sh\nfor last; do :; done\necho partial > \"$last\"\n"
                      "echo $$ > \"" +
                          pid_file.string() +
                          ".new\"\n"
                          "mv \"" +
                          pid_file.string() + ".new\" \"" + pid_file.string() +
                          "\"\nexec sleep 3600\n");
  fs::permissions(stalling, fs::perms::owner_all);
  PreviewProxyOptions stalls = options_;
  stalls.ffmpeg = stalling.string();

  // Runs on another thread because create_preview_proxy blocks while the script sleeps.
  auto making = std::async(std::launch::async,
                           [&] { return server_->create_preview_proxy("v0001", stalls); });
  // Once the pid file exists, the partial output exists too, because the script writes the output
  // first.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(pid_file); }));
  ASSERT_EQ(names_with(copies(), "").size(), 1u) << "the partial file, while ffmpeg runs";
  const pid_t ffmpeg = std::stoi(testing::read_file(pid_file));

  server_->end_preview_copies();
  // Checked right after the call, so end_preview_copies must remove the partial file before it
  // returns, not later on the copying thread.
  EXPECT_TRUE(fs::is_empty(copies())) << "the partial file is gone as the way out returns";
  ASSERT_EQ(making.wait_for(testing::kGiveUp), std::future_status::ready);
  EXPECT_EQ(making.get().error(), "Não foi possível gerar a prévia compatível deste vídeo.");
  // kill with signal 0 only checks the pid. A zombie would still answer, so -1 means the child was
  // both ended and waited for.
  EXPECT_EQ(::kill(ffmpeg, 0), -1) << "ffmpeg ended and reaped";

  // From then on nothing starts, also not with a working ffmpeg.
  auto later = server_->create_preview_proxy("v0001", options_);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), "Erro ao gerar prévia leve: Operation canceled");
  EXPECT_TRUE(fs::is_empty(copies()));
}

// An entry already at the copy's exact name is not served: a fresh copy replaces it. Cases are a
// symlink to another file and, under root, a file owned by another uid.
TEST_F(PreviewProxyTest, AnEntryUnderTheCopysNameThatIsNotOwnCopyIsReplaced) {
  // The temporary folder is shared with other users, who can guess the name.
  const fs::path source = sources_ / "clip.mp4";
  testing::make_clip(source, {.seconds = 0.2});
  server_->register_media("v0001", source);
  // Builds the same name the server will use from the source's real state, so the test can plant
  // something there.
  const fs::path copy =
      copies() /
      preview_copy_file_name("v0001", preview_copy_key(source, read_source_state(source)));
  const fs::path secret = sources_ / "secret.txt";
  testing::write_file(secret, "private bytes");
  const std::string get = "GET /video/v0001_proxy HTTP/1.1\r\n\r\n";

  // The first call also creates the copies folder, so the link can then be placed inside it.
  ASSERT_TRUE(server_->create_preview_proxy("v0001", options_).ok());  // makes the folder
  fs::remove(copy);
  fs::create_symlink(secret, copy);
  auto through_link = server_->create_preview_proxy("v0001", options_);
  ASSERT_TRUE(through_link.ok()) << through_link.error();
  // The served body must not contain the link target's bytes.
  EXPECT_EQ(ask(get).find("private bytes"), std::string::npos);
  ASSERT_FALSE(fs::is_symlink(copy));
  EXPECT_EQ(probe_shape(copy).codec, "h264");

  if (::geteuid() == 0) {  // only root can give a file to another user
    fs::remove(copy);
    testing::write_file(copy, "planted by someone else");
    // Gives the planted file to another uid, which needs root.
    ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
    auto planted = server_->create_preview_proxy("v0001", options_);
    ASSERT_TRUE(planted.ok()) << planted.error();
    EXPECT_EQ(probe_shape(copy).codec, "h264");
    struct stat owner {};
    ASSERT_EQ(::stat(copy.c_str(), &owner), 0);
    // The replacement belongs to the current user, not to the planted owner.
    EXPECT_EQ(owner.st_uid, ::geteuid());
  }
}

TEST_F(PreviewProxyTest, CopiesLiveInAFolderOnlyThisUserCanEnter) {
  const fs::path source = sources_ / "clip.mp4";
  testing::make_clip(source, {.seconds = 0.2});
  server_->register_media("v0001", source);
  // Another user's folder under the copy's predictable name in the shared
  // temporary folder: no file could ever be renamed over it.
  const std::string copy_name =
      preview_copy_file_name("v0001", preview_copy_key(source, read_source_state(source)));
  // A folder with the copy file's name is made directly in temp_. The server must keep its copy in
  // its own subfolder and leave this folder untouched.
  fs::create_directory(temp_ / copy_name);
  auto made = server_->create_preview_proxy("v0001", options_);
  ASSERT_TRUE(made.ok()) << made.error();
  struct stat folder {};
  // lstat, so that a symlink at the folder's name would not pass as a directory.
  ASSERT_EQ(::lstat(copies().c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  // Only the owner may read, write or enter the folder.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(folder.st_uid, ::geteuid());
  EXPECT_EQ(names_with(copies(), "zarvel_preview_v0001_").size(), 1u);
  EXPECT_TRUE(fs::is_empty(temp_ / copy_name));
}

// Each plant sits at the per-user folder's name in a fresh temporary folder. The plants are a
// file, a link to a folder, a dangling link and, under root, a world-writable folder of another
// uid. Every case must still give a served copy.
TEST_F(PreviewProxyTest, AnythingPlantedUnderTheFoldersNameNeverBlocksPreviews) {
  testing::make_clip(sources_ / "clip.mp4", {.seconds = 0.2});
  server_->register_media("v0001", sources_ / "clip.mp4");
  const fs::path elsewhere = sources_ / "elsewhere";
  fs::create_directories(elsewhere);
  struct Plant {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  std::vector<Plant> plants = {
      {"a file", [](const fs::path& at) { testing::write_file(at, "x"); }},
      {"a link to a folder",
       [&](const fs::path& at) { fs::create_directory_symlink(elsewhere, at); }},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(sources_ / "none", at); }},
  };
  if (::geteuid() == 0) {  // only root can give a folder to another user
    plants.push_back({"another user's folder", [](const fs::path& at) {
                        fs::create_directory(at);
                        ::chmod(at.c_str(), 0777);
                        // An ASSERT inside this lambda returns only from the lambda, so the
                        // failure is recorded and the loop goes on.
                        ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                      }});
  }
  for (const Plant& plant : plants) {
    // A fresh temporary folder for each plant keeps one plant's copy from being found by the next.
    TempDir temp;
    PreviewProxyOptions options = options_;
    options.temp_dir = temp.path();
    const fs::path named = temp / ("zarvel-preview-" + std::to_string(::geteuid()));
    plant.make(named);
    auto made = server_->create_preview_proxy("v0001", options);
    ASSERT_TRUE(made.ok()) << plant.what << ": " << made.error();
    EXPECT_TRUE(ask("GET /video/v0001_proxy HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"))
        << plant.what;
    // elsewhere must stay empty, so nothing was written through the link into its target.
    EXPECT_TRUE(fs::is_empty(elsewhere)) << plant.what << ": wrote through a link";
    // Asked again in this run, the same copy is found.
    PreviewProxyOptions failing = options;
    failing.ffmpeg = "/bin/false";
    auto again = server_->create_preview_proxy("v0001", failing);
    EXPECT_TRUE(again.ok()) << plant.what;
  }
}

// After clear the id is unknown. The call must fail before touching the disk, so temp_ holds
// nothing, not even the copies folder.
TEST_F(PreviewProxyTest, UnknownIdIsNotFound) {
  testing::make_clip(sources_ / "clip.mp4", {.seconds = 0.1});
  server_->register_media("v0001", sources_ / "clip.mp4");
  server_->clear();
  auto after_clear = server_->create_preview_proxy("v0001", options_);
  ASSERT_FALSE(after_clear.ok());
  EXPECT_EQ(after_clear.error(), "Vídeo não encontrado.");
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

// The key is a fixed 64-bit value for a given path and state. The file name shows it as 16
// zero-padded lowercase hex digits, so 0xabc becomes 0000000000000abc.
TEST(PreviewCopyKey, IsTheSameInEveryRunAndFollowsEveryInput) {
  const fs::path source = "/videos/race.mov";
  const SourceState state{.size_bytes = 1234, .modified_seconds = 1700000000};
  // Fixed constants, no per-run seed: this value is what every run computes.
  EXPECT_EQ(preview_copy_key(source, state), 0x4dd25d9bd3eb2761ULL);
  EXPECT_EQ(preview_copy_file_name("v0003", 0xabcULL), "zarvel_preview_v0003_0000000000000abc.mp4");

  const std::uint64_t key = preview_copy_key(source, state);
  // Path comparison is case-sensitive.
  EXPECT_NE(preview_copy_key("/videos/race.MOV", state), key);
  EXPECT_NE(preview_copy_key(source, {1235, 1700000000}), key);
  EXPECT_NE(preview_copy_key(source, {1234, 1700000001}), key);
  EXPECT_NE(preview_copy_key(source, {std::nullopt, 1700000000}), key);
  // Zero and unknown are told apart, and it also matters which field is unknown: {0, none} and
  // {none, 0} give different keys.
  EXPECT_NE(preview_copy_key(source, {0, 0}), preview_copy_key(source, {}));
  EXPECT_NE(preview_copy_key(source, {0, std::nullopt}),
            preview_copy_key(source, {std::nullopt, 0}));
}

// For an existing file, size and modification seconds are read. For a missing file both are
// nullopt, not zero.
TEST(PreviewCopyKey, ReadsSizeAndTimeOrNothing) {
  TempDir dir;
  testing::write_file(dir / "a.mp4", "12345");
  utimbuf times{1600000000, 1600000000};
  ASSERT_EQ(::utime((dir / "a.mp4").c_str(), &times), 0);
  SourceState state = read_source_state(dir / "a.mp4");
  EXPECT_EQ(state.size_bytes, 5u);
  EXPECT_EQ(state.modified_seconds, 1600000000u);
  SourceState missing = read_source_state(dir / "missing.mp4");
  EXPECT_EQ(missing.size_bytes, std::nullopt);
  EXPECT_EQ(missing.modified_seconds, std::nullopt);
}

}  // namespace
}  // namespace zarvel
