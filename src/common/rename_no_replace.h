// Renaming a finished file to its final name without ever replacing a file
// that took that name in the meantime (another program, another batch).
#pragma once

#include <filesystem>

namespace zarvel {

// Gives `from` the name `to` when no entry of that name exists. Returns 0, or
// the system's error number: EEXIST when `to` exists.
//
// Atomic where the file system can rename without replacing or make hard
// links. Where it can do neither (exFAT, FAT and others through FUSE), the
// name is first taken by an empty file made exclusively, which the rename
// then replaces after checking it is still that empty file: a file that
// takes the name before is never replaced; one that replaces the empty file
// in the instant between the check and the rename could be.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same with names relative to open folders (AT_FDCWD for the working
// one). A link at `from` is moved as the link it is, never followed.
int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

// The same without the hard-link way, for a file that stays open: a FUSE
// drive keeps an open file whose old name is removed as a hidden
// ".fuse_hidden" file in its old folder until it is closed.
int move_open_file_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

// The last way of both, on its own (for its tests).
int rename_through_placeholder(int from_dir, const char* from, int to_dir, const char* to);

// The system's own no-replace rename; kNoNativeRename where the file
// system or the system has none. In the platform's file.
inline constexpr int kNoNativeRename = -1;
int native_rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace zarvel
