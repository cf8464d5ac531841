// minisign signatures made by the real minisign tool.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "update/minisign.h"
#include "update/release_fixture.h"

namespace zarvel::testing {
namespace {

using update::parse_public_key;
using update::parse_signature;
using update::verify_file;

// Each test gets a fresh key pair from the real minisign tool. It also gets a file of 100000 'z'
// bytes plus "payload", so byte 5000, changed below, lies inside it.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_signing_key(dir_.path(), "release");
    file_ = dir_ / "package.tar.gz";
    write_file(file_, std::string(100000, 'z') + "payload");
  }
  // Parses the public key file on every call and dereferences the result without checking, so it
  // relies on the generated file parsing.
  update::MinisignKey key() const { return *parse_public_key(key_.public_text()); }

  TempDir dir_;
  SigningKey key_;
  std::filesystem::path file_;
};

// Without -l, minisign signs a hash of the file (prehashed); with -l it signs the file directly
// (legacy). parse_signature must report which through prehashed. Both kinds must verify and carry
// sign's default trusted comment.
TEST_F(Minisign, VerifiesPrehashedAndLegacySignatures) {
  for (bool legacy : {false, true}) {
    auto signature = parse_signature(sign(key_, file_, legacy));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_EQ(signature->trusted_comment, "zarvel test release");
    auto verified = verify_file(key(), *signature, file_.string());
    EXPECT_TRUE(verified) << verified.error();
  }
}

// The key is accepted in three forms: the whole two-line file, that file in base64, or just the
// text after the first newline.
TEST_F(Minisign, ReadsTheKeyInEveryFormTheConfigurationMayHold) {
  std::string text = key_.public_text();
  std::string line = text.substr(text.find('\n') + 1);
  for (const std::string& form : {text, base64(text), line}) {
    auto parsed = parse_public_key(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(parsed->public_key, key().public_key);
  }
  // Refused inputs are empty text, a comment followed by a too-short key, and base64 of a file
  // with text after the key. Each error mentions minisign.
  for (const std::string& bad : {std::string(), std::string("untrusted comment: x\nAAAA"),
                                 base64("untrusted comment: x\n" + line + "extra\n")}) {
    auto parsed = parse_public_key(bad);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find("minisign"), std::string::npos);
  }
}

// Four refusals are checked for both signature kinds: one flipped bit in a copy of the file, a key
// with another key id, a key holding another key's bytes under the signer's key id, and an edited
// trusted comment. Only the signature check itself can catch the third case.
TEST_F(Minisign, RefusesAlteredFilesOtherKeysAndForgedComments) {
  for (bool legacy : {false, true}) {
    std::string signature_text = sign(key_, file_, legacy);
    auto signature = parse_signature(signature_text);
    ASSERT_TRUE(signature);

    std::string bytes = read_file(file_);
    std::filesystem::path altered = dir_ / "altered";
    // Flipping the lowest bit of byte 5000 changes the content but not its size.
    bytes[5000] ^= 1;
    write_file(altered, bytes);
    auto tampered = verify_file(key(), *signature, altered.string());
    ASSERT_FALSE(tampered);
    EXPECT_NE(tampered.error().find("signature"), std::string::npos);

    SigningKey other = make_signing_key(dir_.path(), "other");
    auto wrong_key =
        verify_file(*parse_public_key(other.public_text()), *signature, file_.string());
    ASSERT_FALSE(wrong_key);
    EXPECT_NE(wrong_key.error().find("another key"), std::string::npos);

    // Same key id, other key: the signature itself must fail.
    auto same_id = *parse_public_key(other.public_text());
    same_id.key_id = key().key_id;
    EXPECT_FALSE(verify_file(same_id, *signature, file_.string()));

    auto forged = *signature;
    forged.trusted_comment = "timestamp:0 file:other";
    auto forged_result = verify_file(key(), forged, file_.string());
    ASSERT_FALSE(forged_result);
    EXPECT_NE(forged_result.error().find("trusted comment"), std::string::npos);
  }
}

// Splits a good signature into its four lines: untrusted comment, signature, trusted comment and
// global signature. Each row breaks one thing: lines missing, a truncated signature line, the
// global signature's first character dropped, a second untrusted comment in place of the trusted
// one, the signature line's first three characters replaced, or text after a complete file.
TEST_F(Minisign, RefusesBrokenSignatureFiles) {
  std::string good = sign(key_, file_);
  std::string lines[4];
  size_t at = 0;
  // This assumes the good text has at least four newline-ended lines, since each slice starts just
  // past the previous newline.
  for (auto& line : lines) {
    size_t end = good.find('\n', at);
    line = good.substr(at, end - at);
    at = end + 1;
  }
  const std::string rows[] = {
      "",
      lines[0],
      lines[0] + "\n" + lines[1],
      lines[0] + "\n" + lines[1] + "\n" + lines[2],
      lines[0] + "\n" + lines[1].substr(0, 40) + "\n" + lines[2] + "\n" + lines[3],
      lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].substr(1),
      lines[0] + "\n" + lines[1] + "\nuntrusted comment: x\n" + lines[3],
      lines[0] + "\nRVd" + lines[1].substr(3) + "\n" + lines[2] + "\n" + lines[3],
      good + "more\n",
  };
  for (const auto& text : rows) {
    auto parsed = parse_signature(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().find("signature"), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace zarvel::testing
