/*
 * A thread-safe map from id to path: each method takes the one mutex for a single map operation
 * only.
 */
#include "stream/media_registry.h"

namespace zarvel {

void MediaRegistry::insert(const std::string& id, std::filesystem::path path) {
  std::lock_guard guard(lock_);
  paths_.insert_or_assign(id, std::move(path));
}

std::optional<std::filesystem::path> MediaRegistry::find(const std::string& id) const {
  std::lock_guard guard(lock_);
  auto found = paths_.find(id);
  if (found == paths_.end()) return std::nullopt;
  // Returned as a copy, so the caller keeps using the path after the lock is released.
  return found->second;
}

void MediaRegistry::clear() {
  std::lock_guard guard(lock_);
  paths_.clear();
}

}  // namespace zarvel
