#include "app/commands/batch_commands.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "app/exporting.h"
#include "update/update_service.h"

namespace zarvel {

Result<void> start_detached_thread(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& error) {
    return fail("o sistema não permitiu criar a tarefa de exportação (" +
                std::string(error.what()) + ")");
  }
  return {};
}

Result<void> start_batch_export(AppState& state, EventSink events, ExportRequest request,
                                const BatchStartOptions& options) {
  if (request.videos.empty()) return fail("Nenhum vídeo na fila para exportar.");
  // This process runs the replaced version; the new one exports.
  if (update::UPDATE_INSTALLED.load()) {
    return fail("O Zarvel foi atualizado. Abra-o de novo para exportar os vídeos.");
  }
  // The update ends with a restart that would cut this batch off midway.
  if (update::UPDATING.load()) {
    return fail(
        "Uma atualização do Zarvel está sendo instalada. Exporte os vídeos depois que ela "
        "terminar.");
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);

  // The thread first: when it cannot be made, the earlier batch goes on and
  // its flag stays in the slot, so nothing is left half-started.
  BatchTools tools = options.tools;
  if (!tools.temporaries) tools.temporaries = state.export_files;

  // Known as running before its thread exists, so that a page asking at once
  // already learns of it.
  const RunningBatches::Id id = state.running_batches->add(request.videos.size(), request.slow_all);
  events = tracking_sink(state.running_batches, id, std::move(events));

  const StartThread& start = options.start_thread ? options.start_thread : start_detached_thread;
  Result<void> started = start([events = std::move(events), request = std::move(request), cancel,
                                tools = std::move(tools)]() mutable {
    ExportingScope running;
    run_batch(events, std::move(request), cancel, tools);
  });
  if (!started) {
    state.running_batches->remove(id);
    return started;
  }

  if (auto slot = state.export_cancel.lock()) {
    if (**slot) (**slot)->store(true);
    **slot = std::move(cancel);
  }
  return {};
}

void cancel_batch_export(AppState& state) {
  auto slot = state.export_cancel.lock();
  if (slot && **slot) (**slot)->store(true);
}

void end_batches_at_exit(AppState& state) {
  cancel_batch_export(state);
  state.export_files->remove_all();
}

}  // namespace zarvel
