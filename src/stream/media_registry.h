// MediaRegistry: what the media server may serve, media id to file path.
// Shared (by shared_ptr) between the MediaServer's owner, the accept thread
// and every connection thread. Thread-safe: one mutex, held only for the map
// operation itself, never during file or socket I/O, never with another lock.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zarvel {

class MediaRegistry {
 public:
  // Stores the path under the id (ids compare byte for byte), replacing any
  // path stored under it before.
  void insert(const std::string& id, std::filesystem::path path);
  // A copy of the path stored under the id, if any.
  std::optional<std::filesystem::path> find(const std::string& id) const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::filesystem::path, std::less<>> paths_;
};

}  // namespace zarvel
