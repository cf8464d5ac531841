// Renaming a finished file to its final name without ever replacing a file
// that took that name in the meantime (another program, another batch).
#pragma once

#include <filesystem>

namespace zarvel {

// Gives `from` the name `to` when no entry of that name exists, atomically.
// Returns 0, or the system's error number: EEXIST when `to` exists.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same with names relative to open folders (AT_FDCWD for the working
// one). A link at `from` is moved as the link it is, never followed.
int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace zarvel
