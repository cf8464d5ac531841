// Runs one batch in its own process so that a test can kill it mid-batch, or
// run it as another user:
//   batch_probe [--private-folder] DEST_DIR CLIP...
// probes every clip, exports them with the "esporte_vivo" look into DEST_DIR
// and prints each event's name and payload on a line of its own.
// --private-folder makes every hidden file inside a private folder of the
// destination, as where unnamed files cannot be made.
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/json.h"
#include "export/run_batch.h"
#include "support/probe_request.h"

int main(int argc, char** argv) {
  using namespace zarvel;
  BatchTools tools;
  if (argc > 1 && std::strcmp(argv[1], "--private-folder") == 0) {
    tools.temporaries = std::make_shared<TemporaryFiles>(FileCreation::kPrivateFolder);
    --argc;
    ++argv;
  }
  auto request = testing::probe_request(argc, argv);
  if (!request) return 2;
  EventSink sink([](std::string_view name, const Json& payload) {
    std::printf("%.*s %s\n", static_cast<int>(name.size()), name.data(),
                json_text(payload).c_str());
    std::fflush(stdout);
  });
  run_batch(sink, std::move(*request), std::make_shared<std::atomic<bool>>(false), tools);
  return 0;
}
