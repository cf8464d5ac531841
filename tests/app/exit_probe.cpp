// The application's way out while a batch runs, in a process of its own:
//   exit_probe DEST_DIR CLIP...
// starts a batch of the clips into DEST_DIR through the batch command, prints
// each event's name on a line of its own, and when its standard input ends
// (the window was closed) goes out as the application does: the way-out
// step, then the end of main, with no wait for the batch.
#include <cstdio>
#include <memory>

#include "app/app_state.h"
#include "app/commands/batch_commands.h"
#include "support/probe_request.h"

int main(int argc, char** argv) {
  using namespace zarvel;
  auto request = testing::probe_request(argc, argv);
  if (!request) return 2;
  auto server = MediaServer::start();
  if (!server) return 3;
  AppState state(std::move(*server));
  EventSink sink([](std::string_view name, const Json&) {
    std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
    std::fflush(stdout);
  });
  if (!start_batch_export(state, sink, std::move(*request))) return 4;

  while (std::getchar() != EOF) {
  }
  end_batches_at_exit(state);
  return 0;
}
