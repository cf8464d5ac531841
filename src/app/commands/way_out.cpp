/*
 * Cancels the batches and removes their partial files, then ends the preview copies.
 */
#include "app/commands/way_out.h"

#include "app/commands/batch_commands.h"

namespace zarvel {

void end_work_at_exit(AppState& state) {
  end_batches_at_exit(state);
  state.server.end_preview_copies();
}

}  // namespace zarvel
