// The application's ways out (the window closing, the restart after an
// update) wait for no command or batch: the process ends at once. What a
// running command or batch would leave behind is taken away here first:
// batches are told to stop and their partial exports removed, and a preview
// copy being made has its ffmpeg ended and its partial file removed. The
// other runs (a folder scan's ffprobe, a clip's analysis) write nothing; they
// and every other child end with the process (common/spawn.h).
//
// Thread: any; call it once the page can start nothing more.
#pragma once

#include "app/app_state.h"

namespace zarvel {

void end_work_at_exit(AppState& state);

}  // namespace zarvel
