// The compiled-in configuration: the facts other parts and the release
// process rely on.
#include <gtest/gtest.h>

#include <algorithm>

#include "model/app_config.h"
#include "update/minisign.h"

namespace zarvel {
namespace {

// Standard base64 with padding; empty on any other character.
std::string decode_base64(std::string_view text) {
  // Each character adds 6 bits to value, and a byte is emitted whenever 8 or more bits are
  // pending, taken from the top of them. Four characters give 24 bits, which is three bytes.
  // Decoding stops at the first '=', and the leftover bits below 8 are dropped.
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0, value = 0;
  for (char c : text) {
    if (c == '=') break;
    auto index = alphabet.find(c);
    // Any character outside the alphabet, a newline included, makes the whole result empty.
    if (index == std::string_view::npos) return {};
    value = (value << 6) | static_cast<unsigned>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return out;
}

TEST(AppConfig, UpdaterAsksOneHttpsAddressWithTheManifestPathAndAMinisignKey) {
  const AppConfig& config = app_config();
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  std::string_view endpoint = config.updater.endpoints[0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  std::string_view rest = endpoint.substr(8);
  EXPECT_EQ(rest.substr(rest.find('/')), "/zarvel/downloads/latest.json");
  EXPECT_EQ(endpoint.find_first_of("?{}"), std::string_view::npos);

  // 152 characters of base64: a comment line, then "RW" + 54 characters
  // (algorithm "Ed", 8-byte key id, 32-byte key).
  ASSERT_EQ(config.updater.public_key.size(), 152u);
  // The public key is base64 of a two-line text. Its second line is base64 again, and must decode
  // to 42 bytes, that is 2 + 8 + 32.
  std::string text = decode_base64(config.updater.public_key);
  ASSERT_TRUE(text.starts_with("untrusted comment: ")) << text;
  auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  std::string key_line = text.substr(newline + 1);
  // The trailing newline is dropped because decode_base64 would return empty on it.
  if (key_line.ends_with("\n")) key_line.pop_back();
  std::string key = decode_base64(key_line);
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  EXPECT_TRUE(update::parse_public_key(config.updater.public_key)) << "the updater reads it";
  EXPECT_TRUE(config.updater.ca_file.empty()) << "the system's trusted roots";
  EXPECT_EQ(config.updater.windows_install_mode, "passive");
}

// Every listed page operation must be granted, no operation may start with "updater|", and the
// listed window-changing operations must be absent. The grant is limited to local pages and to the
// single window named in the window config.
TEST(AppConfig, GrantOpensWhatThePageUsesAndNothingOfTheUpdater) {
  const Capability& grant = app_config().capability;
  auto allows = [&](std::string_view operation) {
    return std::find(grant.operations.begin(), grant.operations.end(), operation) !=
           grant.operations.end();
  };
  for (auto operation : {"dialog|open", "event|listen", "event|unlisten", "app|version",
                         "window|start_dragging", "window|toggle_maximize"}) {
    EXPECT_TRUE(allows(operation)) << operation;
  }
  for (const auto& operation : grant.operations) {
    EXPECT_FALSE(operation.starts_with("updater|")) << operation;
  }
  for (auto operation : {"window|close", "window|set_size", "window|hide"}) {
    EXPECT_FALSE(allows(operation)) << "windows are read-only: " << operation;
  }
  EXPECT_TRUE(grant.local_pages_only);
  ASSERT_EQ(grant.windows.size(), 1u);
  EXPECT_EQ(grant.windows[0], app_config().window.name);
}

}  // namespace
}  // namespace zarvel
