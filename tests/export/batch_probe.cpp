// Runs one batch in its own process so that a test can kill it mid-batch:
//   batch_probe DEST_DIR CLIP...
// probes every clip, exports them with the "esporte_vivo" look into DEST_DIR
// and prints each event's name and payload on a line of its own.
#include <cstdio>
#include <memory>

#include "common/json.h"
#include "export/run_batch.h"
#include "support/probe_request.h"

int main(int argc, char** argv) {
  using namespace zarvel;
  auto request = testing::probe_request(argc, argv);
  if (!request) return 2;
  EventSink sink([](std::string_view name, const Json& payload) {
    std::printf("%.*s %s\n", static_cast<int>(name.size()), name.data(),
                json_text(payload).c_str());
    std::fflush(stdout);
  });
  run_batch(sink, std::move(*request), std::make_shared<std::atomic<bool>>(false), {});
  return 0;
}
