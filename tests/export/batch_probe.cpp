// Runs one batch in its own process so that a test can kill it mid-batch:
//   batch_probe DEST_DIR CLIP...
// probes every clip, exports them with the "esporte_vivo" look into DEST_DIR
// and prints each event's name and payload on a line of its own.
#include <cstdio>
#include <memory>

#include "common/json.h"
#include "export/run_batch.h"
#include "media/probe.h"

int main(int argc, char** argv) {
  using namespace zarvel;
  if (argc < 3) return 2;
  ExportRequest request;
  request.dest_dir = argv[1];
  request.preset_id = "esporte_vivo";
  request.intensity = 0.8f;
  for (int i = 2; i < argc; ++i) {
    auto item = probe_video(argv[i], "v" + std::to_string(i), "");
    if (!item) return 3;
    request.videos.push_back(*item);
  }
  EventSink sink([](std::string_view name, const Json& payload) {
    std::printf("%.*s %s\n", static_cast<int>(name.size()), name.data(),
                json_text(payload).c_str());
    std::fflush(stdout);
  });
  run_batch(sink, std::move(request), std::make_shared<std::atomic<bool>>(false), {});
  return 0;
}
