#include "media/source_path.h"

#include <gtest/gtest.h>

#include <map>

namespace zarvel {
namespace {

namespace fs = std::filesystem;

TEST(SourcePath, RegisteredPathOnlyWhenTheItemsTextIsItsText) {
  const std::map<std::string, fs::path, std::less<>> registry = {
      {"v0001", "/clips/corrida\xe9.mp4"},  // Latin-1 name
      {"v0002", "/clips/largada.mp4"},
      {"v0003", "/clips/outro.mp4"},
  };
  const RegisteredPathLookup lookup = [&](std::string_view id) -> std::optional<fs::path> {
    auto found = registry.find(id);
    if (found == registry.end()) return std::nullopt;
    return found->second;
  };
  struct Case {
    const char* id;
    const char* path;
    fs::path expected;
  };
  const Case cases[] = {
      // The lossy text of the registered name: the real bytes.
      {"v0001", "/clips/corrida\uFFFD.mp4", "/clips/corrida\xe9.mp4"},
      // Valid UTF-8: the same file either way.
      {"v0002", "/clips/largada.mp4", "/clips/largada.mp4"},
      // Another file than the registered one, or no registration: the text.
      {"v0003", "/elsewhere/x.mp4", "/elsewhere/x.mp4"},
      {"v0001", "/clips/corrida?.mp4", "/clips/corrida?.mp4"},
      {"v0009", "/clips/corrida\uFFFD.mp4", "/clips/corrida\uFFFD.mp4"},
  };
  for (const Case& c : cases) {
    VideoItem item;
    item.id = c.id;
    item.path = c.path;
    EXPECT_EQ(source_path(item, lookup), c.expected) << c.id << " " << c.path;
    EXPECT_EQ(source_path(item, {}), fs::path(c.path)) << c.id << " " << c.path;
  }
}

}  // namespace
}  // namespace zarvel
