// The application holds a descriptor per media connection, per ffmpeg pipe
// and per open file: the usual soft limit of 1024 is far below what the
// system allows, so the start-up raises it.
#pragma once

namespace zarvel {

// Raises this process's soft limit of open files to its hard limit. Returns
// false (and changes nothing) when the system refuses.
bool raise_open_file_limit();

}  // namespace zarvel
