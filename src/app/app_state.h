// AppState: the one shared state the commands work on, created by run() and
// owned by the shell (its managed state) for the program's life.
//
// Lock discipline: `videos` and `export_cancel` are never held together;
// each is held only to copy one item or swap the content, never while an
// outside program runs, and the media server's registry lock is never taken
// while one of them is held. A broken lock (see guarded.h) never stops the
// program: each user has its own fallback.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/guarded.h"
#include "app/running_batches.h"
#include "export/temporary_files.h"
#include "model/video_item.h"
#include "stream/media_server.h"

namespace zarvel {

// A batch's cancel flag, shared by the batch and the cancel command.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct AppState {
  explicit AppState(MediaServer media_server) : server(std::move(media_server)) {}

  // The loopback media server; a cheap shared handle with its own lock.
  MediaServer server;
  // Videos of the last successful folder scan, by media id.
  Guarded<std::unordered_map<std::string, VideoItem>> videos;
  // The flag of the most recently started batch; null before the first.
  Guarded<CancelFlag> export_cancel;
  // The temporary files of every running batch, for the way out (its own
  // lock, never taken while one of the above is held).
  std::shared_ptr<TemporaryFiles> export_files = std::make_shared<TemporaryFiles>();
  // The batches running now, for a page loaded meanwhile (its own lock, as above).
  std::shared_ptr<RunningBatches> running_batches = std::make_shared<RunningBatches>();
};

}  // namespace zarvel
