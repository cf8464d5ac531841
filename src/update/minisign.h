// minisign signatures (Ed25519), as the release process makes them: the
// prehashed form ("ED", the signature covers the BLAKE2b-512 of the file),
// which minisign makes by default, and the legacy form ("Ed", the signature
// covers the file itself). Either way the trusted comment carries a global
// signature over the signature and the comment, which must verify as well.
//
// Thread-safety: plain values and pure functions; sodium is initialised once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarvel::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A public key given as the two-line text (comment line, key line), as the
// base64 of that text (the form the configuration keeps), or as the key line
// alone.
Result<MinisignKey> parse_public_key(std::string_view text);

// The four-line signature file text.
Result<MinisignSignature> parse_signature(std::string_view text);

// The signature file text from what a manifest carries: the file text itself,
// or its base64 form.
Result<std::string> signature_file_text(std::string_view manifest_value);

// Incremental BLAKE2b-512 of the signed file, for the prehashed form.
class FileHasher {
 public:
  FileHasher();
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  alignas(64) std::uint8_t state_[384];
};

// Verifies `signature` over a file. `prehash` is the file's BLAKE2b-512 (for
// the prehashed form); `read_whole_file` gives the file's bytes for the
// legacy form. Fails with an English text naming the signature.
Result<void> verify(const MinisignKey& key, const MinisignSignature& signature,
                    const std::array<std::uint8_t, 64>& prehash,
                    std::span<const std::uint8_t> whole_file);

// Verifies the whole file open at `fd`, read from its start to its end (the
// descriptor's offset is moved). Reading through the one descriptor lets the
// caller go on to use exactly the bytes that were checked.
Result<void> verify_fd(const MinisignKey& key, const MinisignSignature& signature, int fd);

// Verifies a whole file at `path` (reads it once).
Result<void> verify_file(const MinisignKey& key, const MinisignSignature& signature,
                         const std::string& path);

}  // namespace zarvel::update
