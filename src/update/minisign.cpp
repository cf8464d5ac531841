/*
 * Reads minisign public keys and signatures and checks a package against them with libsodium's
 * Ed25519. A key decodes to two algorithm bytes, an eight-byte key id and 32 key bytes. A
 * signature adds a trusted comment and a global signature over the signature and that comment.
 * verify checks the key id, then the package signature (over the whole file, or over its
 * BLAKE2b-512 hash when prehashed), then the global signature; verify_fd feeds it from a file.
 */
#include "update/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "common/text.h"
#include "common/unique_fd.h"

namespace zarvel::update {
namespace {

// Checks at compile time that libsodium's hash state needs no more than 384 bytes; FileHasher
// keeps that state in its state_ storage.
static_assert(sizeof(crypto_generichash_state) <= 384);

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be trusted
  });
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Leaves room for the longest decoding: every four characters give at most three bytes, plus
  // three spare, so 56 characters allow 45 bytes.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  // Decoding must consume the whole text, so trailing characters that are not base64 make the text
  // unreadable instead of being ignored.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::string_view strip_line_end(std::string_view line) {
  // Trailing spaces, tabs and a CRLF's carriage return are not part of a line.
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final newline adds no empty line, and an empty text gives no lines.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(strip_line_end(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

Result<MinisignKey> key_from_line(std::string_view line) {
  auto bytes = base64_decode(line);
  // The key is 42 bytes: the algorithm Ed, an eight-byte key id at offset 2 and the 32-byte public
  // key at offset 10.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail("the minisign public key is not readable");
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.public_key.data(), bytes->data() + 10, 32);
  return key;
}

std::string hex_id(const std::array<std::uint8_t, 8>& id) {
  // minisign prints key ids as a little-endian 64-bit number.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Goes through the bytes from last to first, two uppercase hex digits each, so id bytes 01 00 00
  // 00 00 00 00 00 print as 0000000000000001.
  for (size_t i = id.size(); i-- > 0;) {
    text += kDigits[id[i] >> 4];
    text += kDigits[id[i] & 15];
  }
  return text;
}

}  // namespace

Result<MinisignKey> parse_public_key(std::string_view text) {
  init_sodium();
  std::vector<std::string_view> lines = lines_of(text);
  // A key line is 56 base64 characters (42 bytes), so any other single line is taken as the base64
  // of the whole two-line key file.
  if (lines.size() == 1 && lines[0].size() != 56) {
    // The base64 form of the two-line text.
    auto decoded = base64_decode(lines[0]);
    if (!decoded) return fail("the minisign public key is not readable");
    std::string inner(decoded->begin(), decoded->end());
    lines = lines_of(inner);
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
      return fail("the minisign public key is not readable");
    }
    return key_from_line(lines[1]);
  }
  // The usual key file: a comment line, then the key line.
  if (lines.size() == 2 && lines[0].starts_with("untrusted comment:"))
    return key_from_line(lines[1]);
  if (lines.size() == 1) return key_from_line(lines[0]);
  return fail("the minisign public key is not readable");
}

Result<MinisignSignature> parse_signature(std::string_view text) {
  init_sodium();
  std::vector<std::string_view> lines = lines_of(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // Lines past the fourth may only be empty, which is checked at the end.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted)) {
    return fail("the minisign signature is not readable (expected four lines)");
  }
  auto signature_bytes = base64_decode(lines[1]);
  // The signature line is 74 bytes: two algorithm bytes, the eight-byte key id and the 64-byte
  // signature.
  if (!signature_bytes || signature_bytes->size() != 74) {
    return fail("the minisign signature is not readable (signature line)");
  }
  MinisignSignature signature;
  std::uint8_t algorithm[2] = {(*signature_bytes)[0], (*signature_bytes)[1]};
  // ED marks a signature over the file's BLAKE2b-512 hash, and Ed marks one over the file itself.
  if (algorithm[0] == 'E' && algorithm[1] == 'D') {
    signature.prehashed = true;
  } else if (algorithm[0] == 'E' && algorithm[1] == 'd') {
    signature.prehashed = false;
  } else {
    return fail("the minisign signature uses an unknown algorithm");
  }
  std::memcpy(signature.key_id.data(), signature_bytes->data() + 2, 8);
  std::memcpy(signature.signature.data(), signature_bytes->data() + 10, 64);
  // Kept after the prefix; the global signature covers these bytes.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    return fail("the minisign signature is not readable (global signature line)");
  }
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  for (size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty()) return fail("the minisign signature is not readable (extra lines)");
  }
  return signature;
}

Result<std::string> signature_file_text(std::string_view manifest_value) {
  init_sodium();
  // Blank lines around the text, as editors and scripts leave them, are no
  // part of it.
  auto without_blanks_around = [](std::string_view text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::string_view();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  };
  std::string_view value = without_blanks_around(manifest_value);
  // Text that is already minisign's stays as it is, apart from the blanks around it.
  if (value.starts_with("untrusted comment:")) return std::string(value);
  std::string compact;
  // Base64 that is split over lines or indented is joined before decoding.
  for (char c : value) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact += c;
  }
  auto decoded = base64_decode(compact);
  if (!decoded) return fail("the package signature is neither minisign text nor its base64");
  return std::string(without_blanks_around(
      std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size())));
}

FileHasher::FileHasher() {
  init_sodium();
  // No key and a 64-byte digest: plain BLAKE2b-512, as prehashed signatures use it.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 64);
}

void FileHasher::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_), bytes.data(),
                            bytes.size());
}

std::array<std::uint8_t, 64> FileHasher::finish() {
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), digest.data(),
                           digest.size());
  return digest;
}

Result<void> verify(const MinisignKey& key, const MinisignSignature& signature,
                    const std::array<std::uint8_t, 64>& prehash,
                    std::span<const std::uint8_t> whole_file) {
  init_sodium();
  if (signature.key_id != key.key_id) {
    return fail("the package signature was made with another key (key id " +
                hex_id(signature.key_id) + ", expected " + hex_id(key.key_id) + ")");
  }
  // A prehashed signature is checked against the 64-byte digest; any other is checked against the
  // whole file.
  int checked = signature.prehashed
                    ? crypto_sign_verify_detached(signature.signature.data(), prehash.data(),
                                                  prehash.size(), key.public_key.data())
                    : crypto_sign_verify_detached(signature.signature.data(), whole_file.data(),
                                                  whole_file.size(), key.public_key.data());
  if (checked != 0) return fail("the package signature does not verify: the file was altered");
  // The global signature covers the 64 signature bytes followed by the trusted comment, so an
  // altered comment fails.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.public_key.data()) != 0) {
    return fail("the package signature's trusted comment does not verify");
  }
  return {};
}

Result<void> verify_fd(const MinisignKey& key, const MinisignSignature& signature, int fd) {
  // Starts from the beginning whatever the file's offset was, so a file that was just written can
  // be checked.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return fail("cannot read the package to check its signature: " + system_error_text(errno));
  }
  FileHasher hasher;
  std::vector<std::uint8_t> whole;
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return fail("cannot read the package to check its signature: " + system_error_text(errno));
    }
    if (got == 0) break;
    std::span<const std::uint8_t> piece(buffer.data(), static_cast<size_t>(got));
    // Keeps only what the signature's form needs: a prehashed check hashes piece by piece, and the
    // other form holds the whole file in memory.
    if (signature.prehashed) {
      hasher.update(piece);
    } else {
      whole.insert(whole.end(), piece.begin(), piece.end());
    }
  }
  // verify uses only whichever of the digest or the whole file its signature needs.
  return verify(key, signature, hasher.finish(), whole);
}

Result<void> verify_file(const MinisignKey& key, const MinisignSignature& signature,
                         const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail("cannot read the package to check its signature: " + path);
  return verify_fd(key, signature, file.get());
}

}  // namespace zarvel::update
