// Fuzzes the minisign readers: signature files, public keys and the
// manifest's signature member. A signature that reads is checked against a
// fixed key: it must never verify over bytes it was not made for.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/minisign.h"

using namespace zarvel::update;

namespace {

// A real minisign key (made once with `minisign -G -W`; its secret half was
// thrown away).
constexpr std::string_view kKey = "RWQUTqtsmU3u6usp3ITCb77nIMDBHklJ3DyFrA8HfusgoPUwN+g6I4sW";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_public_key(text);
  auto file_text = signature_file_text(text);
  auto signature = parse_signature(file_text ? std::string_view(*file_text) : text);
  if (!signature) return 0;
  static const MinisignKey key = *parse_public_key(kKey);
  std::array<std::uint8_t, 64> prehash{};
  MinisignSignature same_id = *signature;
  same_id.key_id = key.key_id;
  if (verify(key, same_id, prehash, std::span<const std::uint8_t>(data, size))) std::abort();
  return 0;
}
