#include "common/process.h"
#include "export/memory.h"

namespace zarvel {

// "sysctl" is found through the program search path; its exit status is not
// looked at, only what it printed.
std::optional<std::uint64_t> installed_memory_bytes() {
  auto run = run_collect("sysctl", {"-n", "hw.memsize"});
  if (!run) return std::nullopt;
  return parse_memsize_output(run->out);
}

}  // namespace zarvel
