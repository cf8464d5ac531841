/*
 * Maps an item back to its file, using the registered path only when its text equals the item's
 * stored path.
 */
#include "media/source_path.h"

#include "common/text.h"

namespace zarvel {

std::filesystem::path source_path(const VideoItem& item, const RegisteredPathLookup& registered) {
  if (registered) {
    if (auto real = registered(item.id); real && path_text(*real) == item.path) return *real;
  }
  return std::filesystem::path(item.path);
}

}  // namespace zarvel
