// The batch commands: `start_batch_export` hands a request to the batch
// scheduler on a detached thread of its own (known to AppState's
// running_batches until its "batch-done"), `cancel_batch_export` sets the
// cancel flag of the most recently started batch.
//
// Thread: the shell's command thread (one command at a time); the batch runs
// on its own thread, which holds EXPORTING (app/exporting.h) while it runs.
#pragma once

#include <functional>

#include "app/app_state.h"
#include "common/result.h"
#include "export/event_sink.h"
#include "export/export_request.h"
#include "export/run_batch.h"

namespace zarvel {

// Starts `work` on a detached thread; a user text when no thread can be made.
using StartThread = std::function<Result<void>(std::function<void()> work)>;
Result<void> start_detached_thread(std::function<void()> work);

struct BatchStartOptions {
  StartThread start_thread;  // empty: start_detached_thread
  BatchTools tools;          // passed on to run_batch
};

// Errors: "Nenhum vídeo na fila para exportar.", then the refusal once an
// update's new bundle stands (update::UPDATE_INSTALLED: the program must be
// opened again) or while an update is downloaded or installed
// (update::UPDATING): these change nothing;
// or the thread's text (nothing starts and the earlier batch goes on).
Result<void> start_batch_export(AppState& state, EventSink events, ExportRequest request,
                                const BatchStartOptions& options = {});

// Sets the latest batch's flag, if any; a broken slot does nothing.
void cancel_batch_export(AppState& state);

// For the application's ways out (the window closing, the restart after an
// update), which wait for no batch: asks the latest batch to stop (a newer
// start has asked every earlier one) and removes the temporary files that
// running batches still hold, so no partial export is left in a destination
// folder. Their ffmpeg children end with the process.
void end_batches_at_exit(AppState& state);

}  // namespace zarvel
