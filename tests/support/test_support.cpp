/*
 * Helpers shared by the tests. They cover temporary folders removed on destruction, clips made
 * from ffmpeg's lavfi sources, running and spawning programs, whole-file reads and writes, a
 * content checksum, and polling for a condition, live processes or growing temporaries.
 * run_program goes through run_collect and reports the exit code the way a shell does.
 * spawn_program calls posix_spawn directly, so the caller gets a pid to wait on or kill.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/process.h"

// Passed to posix_spawn, so spawned programs inherit this process's environment.
extern char** environ;

namespace zarvel::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zarvel-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in pattern's own buffer, so path_ takes the name it made.
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Adds owner permissions to the top folder first, so one that a test left unwritable can still
  // be removed. Errors are ignored because the destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

// Writes a double in stream default form, so 30 prints as 30 and 0.5 as 0.5, as ffmpeg filter
// options take them.
static std::string number_text(double value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

void make_clip(const std::filesystem::path& out, const ClipSpec& spec) {
  std::string size = std::to_string(spec.width) + "x" + std::to_string(spec.height);
  // Options are joined to the lavfi source with `=` when it has none yet, else with `:`. For
  // example, source `color=c=gray`, 320x240, fps 30 and 0.1 s give
  // `color=c=gray:s=320x240:r=30:d=0.1`.
  std::string video = spec.source + (spec.source.find('=') == std::string::npos ? "=" : ":") +
                      "s=" + size + ":r=" + number_text(spec.fps) +
                      ":d=" + number_text(spec.seconds);
  std::vector<std::string> argv = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", video};
  if (spec.audio) {
    // A 440 Hz sine as the second input, with the same length as the video.
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=f=440:d=" + number_text(spec.seconds)});
  }
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (spec.audio) argv.insert(argv.end(), {"-c:a", "aac", "-shortest"});
  // The extra arguments go just before the output path, so they act as output options.
  argv.insert(argv.end(), spec.extra_output_args.begin(), spec.extra_output_args.end());
  argv.push_back(out.string());
  std::string output;
  ASSERT_EQ(run_program(argv, &output), 0) << "ffmpeg failed for " << out << ": " << output;
}

int run_program(const std::vector<std::string>& argv, std::string* out) {
  // argv[0] is the program and the rest are its arguments, so argv must not be empty.
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto result = run_collect(argv[0], args);
  if (!result) return -1;
  // stdout and stderr are joined into one text, stdout first.
  if (out) *out = result->out + result->err;
  // Returns the exit code if the child exited, otherwise 128 plus the signal, so SIGKILL (9) gives
  // 137. Returns -1 if the program could not be run at all.
  return result->status.exited ? result->status.code : 128 + result->status.signal;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::uint64_t file_checksum(const std::filesystem::path& path) {
  // FNV-1a: enough to notice any change to a test's source file.
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : read_file(path)) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

pid_t spawn_program(const std::vector<std::string>& argv, int input,
                    const std::filesystem::path& output) {
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  // posix_spawn needs a null-terminated array of char*. args is a local copy, so data() gives
  // writable buffers.
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) {
    // The given descriptor becomes stdin; otherwise stdin is /dev/null, so the child never reads
    // the test's input.
    posix_spawn_file_actions_adddup2(&actions, input, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // stdout goes to the output file, which is created with mode 0600 if absent.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int error = ::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// Counts files ending in `.tmp.mp4` that have a nonzero size. A folder that cannot be opened
// counts as 0, because the error goes into the error_code.
int growing_temporaries(const std::filesystem::path& dir) {
  int growing = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    std::error_code sized;
    if (entry.path().filename().string().ends_with(".tmp.mp4") &&
        std::filesystem::file_size(entry.path(), sized) > 0) {
      ++growing;
    }
  }
  return growing;
}

std::vector<pid_t> processes_mentioning(const std::string& text) {
  namespace fs = std::filesystem;
  std::vector<pid_t> found;
  // Only entries of /proc whose names are all digits are processes.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command_line = read_file(entry.path() / "cmdline");
    if (command_line.find(text) == std::string::npos) continue;
    // A zombie waiting for its reaper runs no more.
    const std::string stat = read_file(entry.path() / "stat");
    // The state letter follows the last `)`, because the command name inside the parentheses may
    // itself hold spaces or parentheses. For example, `123 (sh) Z ...` is skipped.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && stat.find(" Z ", close) == close + 1) continue;
    found.push_back(std::stoi(pid_text));
  }
  return found;
}

// Polls every 10 ms until the condition holds or give_up has passed. The condition is always
// checked at least once, even with a zero give_up.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds give_up) {
  const auto deadline = std::chrono::steady_clock::now() + give_up;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zarvel::testing
