// The two events a batch sends to the page: "batch-progress" while it runs
// and "batch-done" once at its end. Both are written, never read back, as
// compact JSON objects with their members in a fixed order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"

namespace zarvel {

inline constexpr const char* kBatchProgressEventName = "batch-progress";
inline constexpr const char* kBatchDoneEventName = "batch-done";

struct BatchProgressEvent {
  std::uint64_t current_index = 0;  // clips finished (exported or failed)
  std::uint64_t total_files = 0;
  std::string current_file_name;
  std::string output_file_name;
  float file_percent = 0;     // 0 to 99.5
  float overall_percent = 0;  // 0 to 99.9
  std::string speed_label;
  std::string encoder_label;
  std::uint64_t input_bytes_done = 0;
  std::uint64_t output_bytes_done = 0;
  std::string stage;
  std::uint64_t active_workers = 0;
};

struct BatchDoneEvent {
  std::uint64_t exported_count = 0;
  std::uint64_t failed_count = 0;
  bool cancelled = false;
  double elapsed_sec = 0;
  std::uint64_t total_input_bytes = 0;
  std::uint64_t total_output_bytes = 0;
  std::string dest_dir;
  std::string encoder_label;
  std::vector<std::string> errors;  // "<fileName>: <message>", in order of failure
  bool slow_enabled = false;
  std::uint64_t slow_applied_count = 0;
  std::uint64_t slow_already_count = 0;
  std::uint64_t slow_low_fps_count = 0;
  // "<fileName>: salvo como <name> (<own name> já existia)": clips whose own
  // name was taken while they were encoded, in order of export.
  std::vector<std::string> renamed;
};

// Members in the order the page expects; json_text writes them compactly.
Json to_json(const BatchProgressEvent& event);
Json to_json(const BatchDoneEvent& event);

}  // namespace zarvel
