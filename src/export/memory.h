// Installed memory, and how it caps the number of simultaneous encodes.
// The platform files answer the question (memory_linux.cpp from the kernel's
// page counts, memory_macos.cpp from "sysctl -n hw.memsize"); the rule that
// turns the answer into a cap is plain and the same everywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zarvel {

// The machine's installed memory in bytes; nothing when the system cannot
// tell. May run a short outside program; any thread.
std::optional<std::uint64_t> installed_memory_bytes();

#if defined(__linux__)
// The memory of the blocks that a Linux memory folder
// ("/sys/devices/system/memory") lists as online, in bytes; nothing when the
// folder cannot be read or lists none.
std::optional<std::uint64_t> online_memory_block_bytes(const std::filesystem::path& memory_dir);
#endif

// Reads what "sysctl -n hw.memsize" prints: valid UTF-8 that, trimmed of
// white space, is an unsigned 64-bit decimal (one optional "+", digits only).
std::optional<std::uint64_t> parse_memsize_output(std::string_view output);

// The most encodes that the memory allows: 6 when the size is unknown;
// otherwise whole GiB (below 5 counted as 4) x 10 / 25, at least 2.
std::uint64_t memory_worker_cap(std::optional<std::uint64_t> installed_bytes);

}  // namespace zarvel
