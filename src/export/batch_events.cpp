/*
 * Turns the two batch events into JSON objects for the page. Each member gets a camelCase key and
 * is set in the same order as in its struct, one assignment per member. The two float percentages
 * go through json_f32, while every other member is assigned as it is.
 */
#include "export/batch_events.h"

namespace zarvel {

Json to_json(const BatchProgressEvent& event) {
  Json out = Json::object();
  out["currentIndex"] = event.current_index;
  out["totalFiles"] = event.total_files;
  out["currentFileName"] = event.current_file_name;
  out["outputFileName"] = event.output_file_name;
  out["filePercent"] = json_f32(event.file_percent);
  out["overallPercent"] = json_f32(event.overall_percent);
  out["speedLabel"] = event.speed_label;
  out["encoderLabel"] = event.encoder_label;
  out["inputBytesDone"] = event.input_bytes_done;
  out["outputBytesDone"] = event.output_bytes_done;
  out["stage"] = event.stage;
  out["activeWorkers"] = event.active_workers;
  return out;
}

Json to_json(const BatchDoneEvent& event) {
  Json out = Json::object();
  out["exportedCount"] = event.exported_count;
  out["failedCount"] = event.failed_count;
  out["cancelled"] = event.cancelled;
  out["elapsedSec"] = event.elapsed_sec;
  out["totalInputBytes"] = event.total_input_bytes;
  out["totalOutputBytes"] = event.total_output_bytes;
  out["destDir"] = event.dest_dir;
  out["encoderLabel"] = event.encoder_label;
  // errors and renamed are string vectors assigned whole, so they keep their order of failure and
  // of export.
  out["errors"] = event.errors;
  out["slowEnabled"] = event.slow_enabled;
  out["slowAppliedCount"] = event.slow_applied_count;
  out["slowAlreadyCount"] = event.slow_already_count;
  out["slowLowFpsCount"] = event.slow_low_fps_count;
  out["renamed"] = event.renamed;
  return out;
}

}  // namespace zarvel
