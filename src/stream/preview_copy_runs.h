// The preview copies being written right now, for the application's ways out
// (the window closing, the restart after an update), which wait for none of
// them: end_all() ends each copy's ffmpeg, removes its partial file and lets
// no copy start from then on, so that nothing of a copy cut short stays in
// the preview folder.
//
// A copy is written by ffmpeg into a hidden partial file of our own making
// (created exclusively: nobody else's file or link is written through), which
// takes the copy's name only after a successful run.
//
// Thread-safety: any thread. One mutex, held while a copy's partial file is
// made and its ffmpeg started, while a finished copy is moved to its name, and
// while end_all() ends them: a copy is known before anything of it exists, or
// it never starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/result.h"

namespace zarvel {

class PreviewCopyRuns;

// One copy being written, owned by the caller that makes it. Going away
// forgets it, ends its ffmpeg if it still runs and removes the partial file
// unless it was moved to the copy's name.
class PreviewCopyRun {
 public:
  PreviewCopyRun(PreviewCopyRun&& other) noexcept;
  PreviewCopyRun& operator=(PreviewCopyRun&&) = delete;
  PreviewCopyRun(const PreviewCopyRun&) = delete;
  PreviewCopyRun& operator=(const PreviewCopyRun&) = delete;
  ~PreviewCopyRun();

  // Waits for ffmpeg; errors are the system's text.
  Result<ExitStatus> wait();
  // Gives the partial file the name `copy` (replacing what has it); false
  // when that fails or the application is on its way out.
  bool move_to(const std::filesystem::path& copy);

 private:
  friend class PreviewCopyRuns;
  PreviewCopyRun(std::shared_ptr<PreviewCopyRuns> runs, std::uint64_t id,
                 std::filesystem::path partial, std::unique_ptr<ChildProcess> child)
      : runs_(std::move(runs)), id_(id), partial_(std::move(partial)), child_(std::move(child)) {}

  std::shared_ptr<PreviewCopyRuns> runs_;
  std::uint64_t id_ = 0;
  std::filesystem::path partial_;
  // Its one owner; the registry only borrows it until forget() returns.
  std::unique_ptr<ChildProcess> child_;
  bool moved_ = false;
};

class PreviewCopyRuns : public std::enable_shared_from_this<PreviewCopyRuns> {
 public:
  // Makes a new partial file in `folder`, named "." + `copy_name` with six
  // random characters before its ".mp4", and starts `ffmpeg` with
  // arguments(partial file) in wait mode. Errors are the system's text
  // ("Operation canceled" once end_all has run).
  Result<PreviewCopyRun> start(
      const std::filesystem::path& folder, const std::string& copy_name, const std::string& ffmpeg,
      const std::function<std::vector<std::string>(const std::filesystem::path&)>& arguments);

  // Ends every copy's ffmpeg (waiting only for its end after SIGKILL),
  // removes their partial files, and refuses every later start and move.
  void end_all();

 private:
  friend class PreviewCopyRun;
  struct Known {
    std::filesystem::path partial;
    ChildProcess* child;  // owned by the run
  };
  void forget(std::uint64_t id);

  std::mutex mutex_;
  bool ended_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Known> known_;
};

}  // namespace zarvel
