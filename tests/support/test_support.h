// Shared test helpers: a temporary folder that removes itself, and clips made
// on the spot with the real ffmpeg from its lavfi sources.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zarvel::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// What to generate; the defaults give a small, fast H.264 MP4.
struct ClipSpec {
  int width = 320;
  int height = 240;
  double fps = 30;
  double seconds = 1;
  bool audio = false;
  std::string source = "testsrc2";             // any lavfi video source (color=c=gray, ...)
  std::vector<std::string> extra_output_args;  // e.g. {"-metadata", "comment=..."}
};

// Runs ffmpeg and fails the current test when it does not succeed.
void make_clip(const std::filesystem::path& out, const ClipSpec& spec = {});

// Runs a program with arguments (no shell); returns its exit code, captures
// standard output when `out` is given.
int run_program(const std::vector<std::string>& argv, std::string* out = nullptr);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// A checksum of a file's bytes, to prove a source was left untouched.
std::uint64_t file_checksum(const std::filesystem::path& path);

// Starts a program (no shell, not waited for) with `input` as its standard
// input (-1: /dev/null) and its standard output written to `output`. Its
// pid, or -1 when it cannot be started.
pid_t spawn_program(const std::vector<std::string>& argv, int input,
                    const std::filesystem::path& output);

// How many hidden export files (".tmp.mp4") in `dir` already hold some bytes.
int growing_temporaries(const std::filesystem::path& dir);

// Pids of every running process (ours or not; zombies left out) whose
// command line mentions `text`.
std::vector<pid_t> processes_mentioning(const std::string& text);
// How long a test waits for something that should come: only what never comes
// meets it, even on a heavily loaded machine; inside ctest's time-outs.
inline constexpr std::chrono::seconds kGiveUp{120};

// Checks `condition` every few milliseconds until it holds (true), or until
// `give_up` has passed without (false).
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds give_up = kGiveUp);

}  // namespace zarvel::testing
