// A stand-in for ffmpeg where the real one cannot play the part: the
// hardware encoder and its failures. The script appends one line per run to
// a log (the arguments, one per line, then "--") and then runs `body`, a
// piece of POSIX shell in which "$out" is the last argument (the output file)
// and has_arg ARG tells whether an argument is present.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zarvel::testing {

inline std::filesystem::path write_fake_ffmpeg(const std::filesystem::path& dir,
                                               const std::string& body) {
  const auto script = dir / "ffmpeg";
  const auto log = dir / "ffmpeg.log";
  write_file(script,
             "#!/bin/sh\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                 log.string() +
                 "'\n"
                 "echo -- >> '" +
                 log.string() +
                 "'\n"
                 "for out; do :; done\n"
                 "has_arg() { case \" $ARGS \" in *\" $1 \"*) return 0;; esac; return 1; }\n"
                 "ARGS=\"$*\"\n" +
                 body + "\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

// The argument lists of every run of the fake, in order.
inline std::vector<std::vector<std::string>> fake_ffmpeg_runs(const std::filesystem::path& dir) {
  std::vector<std::vector<std::string>> runs(1);
  const std::string text = read_file(dir / "ffmpeg.log");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line == "--") {
      runs.emplace_back();
    } else {
      runs.back().push_back(line);
    }
    start = end + 1;
  }
  runs.pop_back();
  return runs;
}

}  // namespace zarvel::testing
