// run_batch: one whole batch export, from the destination folder to
// "batch-done", on the calling thread (the batch thread the command layer
// starts). It never fails towards its caller: every failure ends up in the
// "batch-done" event, which is always sent exactly once, last.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "export/batch_progress.h"
#include "export/encode.h"
#include "export/event_sink.h"
#include "export/export_request.h"
#include "export/temporary_files.h"
#include "media/source_path.h"

namespace zarvel {

// Where a batch finds ffmpeg; empty means find_binary("ffmpeg"). Looked up for
// the encoder test and again for every clip. `registered_path` gives the real
// file of an item whose path text is lossy (source_path.h); empty, every clip
// is read from its path text. `temporaries` lets the application remove the
// files of batches that are still running when it ends.
struct BatchTools {
  std::function<std::string()> locate_ffmpeg;
  RegisteredPathLookup registered_path;
  // Where the batch's temporary files are known; empty: a registry of its own.
  std::shared_ptr<TemporaryFiles> temporaries;
  // The clock the progress throttle decides by; empty: the steady clock.
  ProgressClockSource progress_clock;
};

// The 26 arguments of the encoder test: two black 256x256 frames through the
// hardware encoder into the null muxer.
std::vector<std::string> encoder_test_args();

// VideoToolbox when the test run exits with 0, x264 in every other case. The
// run's output and error output are collected and dropped.
VideoEncoder detect_encoder(const std::string& ffmpeg);

// Reads `cancel` (set by the command layer) and never writes it. Runs a pool
// of worker threads and returns once they have all ended and "batch-done"
// has been sent.
void run_batch(const EventSink& sink, ExportRequest request,
               std::shared_ptr<std::atomic<bool>> cancel, const BatchTools& tools = {});

}  // namespace zarvel
