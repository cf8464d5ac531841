/*
 * Tracks the ffmpeg runs that make preview copies, so all of them can be stopped at once. start()
 * reserves a hidden, unique partial file, spawns ffmpeg on it and records the child under a fresh
 * id. The returned PreviewCopyRun removes that record when it is destroyed, kills any child still
 * running, and deletes the partial file unless move_to renamed it. end_all() and move_to share one
 * mutex. After end_all, no new run starts and no partial file can be renamed into place.
 */
#include "stream/preview_copy_runs.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/text.h"

namespace zarvel {

// The source is marked as moved and loses runs_, so its destructor returns at once.
PreviewCopyRun::PreviewCopyRun(PreviewCopyRun&& other) noexcept
    : runs_(std::move(other.runs_)),
      id_(other.id_),
      partial_(std::move(other.partial_)),
      child_(std::move(other.child_)),
      moved_(std::exchange(other.moved_, true)) {}

PreviewCopyRun::~PreviewCopyRun() {
  if (!runs_) return;  // moved from
  // The record is dropped before the child is destroyed, so end_all never reaches a ChildProcess
  // that no longer exists.
  runs_->forget(id_);
  // A child still running is killed and reaped as it goes.
  child_.reset();
  if (!moved_) ::unlink(partial_.c_str());
}

Result<ExitStatus> PreviewCopyRun::wait() {
  return child_->wait();
}

bool PreviewCopyRun::move_to(const std::filesystem::path& copy) {
  std::lock_guard lock(runs_->mutex_);
  // The check and rename happen under the runs' mutex, so end_all cannot unlink the file midway;
  // once it has run, the rename is refused.
  if (runs_->ended_ || ::rename(partial_.c_str(), copy.c_str()) != 0) return false;
  moved_ = true;
  return true;
}

Result<PreviewCopyRun> PreviewCopyRuns::start(
    const std::filesystem::path& folder, const std::string& copy_name, const std::string& ffmpeg,
    const std::function<std::vector<std::string>(const std::filesystem::path&)>& arguments) {
  std::lock_guard lock(mutex_);
  if (ended_) return fail(system_error_text(ECANCELED));
  std::string partial = (folder / ("." + copy_name)).string();
  // Keeps the last four characters as the suffix mkstemps preserves, e.g. folder/.clip.mp4 becomes
  // folder/.clip.XXXXXX.mp4.
  partial.insert(partial.size() - 4, ".XXXXXX");
  int fd = ::mkstemps(partial.data(), 4);
  if (fd < 0) return fail(system_error_text(errno));
  ::close(fd);
  auto child = ChildProcess::spawn_with_own_streams(ffmpeg, arguments(partial));
  if (!child) {
    ::unlink(partial.c_str());
    return fail(child.error());
  }
  // An id is used only after a successful spawn.
  const std::uint64_t id = next_id_++;
  auto owned = std::make_unique<ChildProcess>(std::move(*child));
  // A raw pointer is safe here: the run removes its entry before it destroys the child.
  known_.emplace(id, Known{partial, owned.get()});
  return PreviewCopyRun(shared_from_this(), id, partial, std::move(owned));
}

void PreviewCopyRuns::end_all() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  // ffmpeg first: once it has ended it can no longer make the file again.
  for (auto& [id, known] : known_) {
    known.child->end_now();
    ::unlink(known.partial.c_str());
  }
}

void PreviewCopyRuns::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  known_.erase(id);
}

}  // namespace zarvel
