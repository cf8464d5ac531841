// Reading the release manifest.
#include <gtest/gtest.h>

#include "update/manifest.h"

namespace zarvel::update {
namespace {

// A well-formed minisign signature text in base64 (it need not verify here).
const std::string kSignature =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVRVVRxdHNtVTN1Nm"
    "5ONWRkdE9CUXRMVVhUZVRrRWwrWlp2Y0tQVGJEenIvQ0hsRTd4aGQ1cTB3czRWSitVaGJGNm04Rmp4Zmo4YVVGMkdO"
    "MHRSZEFMODI0VWp6ZlBMNmdJPQp0cnVzdGVkIGNvbW1lbnQ6IHRpbWVzdGFtcDoxNzk3NDQxOTQ4CWZpbGU6ZgloYX"
    "NoZWQKUnQ4bnNzRk8wRUZoZm55eC9TQytBRDBYV3hJUC9ZaHVvM2tZSUtpS0hjbDdLK281cHEybEEyUE11NG1aeFVT"
    "ZzluZ00weUNydTNheU1adEt1UG1NQ3c9PQo=";

TEST(Manifest, ReadsTopLevelPackageAndOptionalMembers) {
  auto release = parse_manifest(
      R"({"version":"0.3.5","notes":"Novidades\nMais","pub_date":"2025-03-01T12:00:00Z","url":"https://h/z.tar.gz","signature":")" +
          kSignature + "\"}",
      "linux-x86_64");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(semver_text(release->version), "0.3.5");
  EXPECT_EQ(release->notes, "Novidades\nMais");
  ASSERT_TRUE(release->pub_date);
  EXPECT_EQ(release->url, "https://h/z.tar.gz");
  EXPECT_TRUE(release->signature.starts_with("untrusted comment:"));

  // A leading "v" in the version is accepted. A null notes is read as absent, and a missing
  // pub_date stays empty.
  auto bare = parse_manifest(
      R"({"version":"v1.0.0","notes":null,"url":"https://h/z","signature":")" + kSignature + "\"}",
      "linux-x86_64");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->pub_date);
}

// With a "platforms" object, the package comes from the entry named by the second argument, and
// other entries are not used. A platform with no entry is an error that names the platform asked
// for.
TEST(Manifest, TakesThisPlatformsEntryFromPlatforms) {
  std::string text =
      R"({"version":"0.4.0","platforms":{"darwin-aarch64":{"url":"https://h/mac","signature":"eA=="},"linux-x86_64":{"url":"https://h/linux","signature":")" +
      kSignature + "\"}}}";
  auto release = parse_manifest(text, "linux-x86_64");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->url, "https://h/linux");
  auto missing = parse_manifest(text, "linux-aarch64");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("linux-aarch64"), std::string::npos);
}

// Each row must be refused with the "invalid release manifest: " prefix. The rows are: not an
// object, truncated JSON, no version, a two-part version, an http url, an ftp url, no url, a
// signature that is not base64, a repeated key, a non-string notes, and a platforms value that is
// an array.
TEST(Manifest, RefusesWhatCannotBeTrusted) {
  const std::string sig = "\"signature\":\"" + kSignature + "\"";
  const std::string rows[] = {
      "[]",
      "{",
      R"({"notes":"x","url":"https://h/z",)" + sig + "}",
      R"({"version":"0.3","url":"https://h/z",)" + sig + "}",
      R"({"version":"0.3.5","url":"http://h/z",)" + sig + "}",
      R"({"version":"0.3.5","url":"ftp://h/z",)" + sig + "}",
      R"({"version":"0.3.5",)" + sig + "}",
      R"({"version":"0.3.5","url":"https://h/z","signature":"%%%"})",
      R"({"version":"0.3.5","version":"9.9.9","url":"https://h/z",)" + sig + "}",
      R"({"version":"0.3.5","notes":5,"url":"https://h/z",)" + sig + "}",
      R"({"version":"0.3.5","platforms":[],"url":"https://h/z",)" + sig + "}",
  };
  for (const auto& text : rows) {
    auto release = parse_manifest(text, "linux-x86_64");
    // Rows carry the long signature, so only their first 80 characters go into a failure message.
    ASSERT_FALSE(release) << text.substr(0, 80);
    EXPECT_TRUE(release.error().starts_with("invalid release manifest: ")) << release.error();
  }
}

// The limit holds for a manifest that would read: only its size refuses it.
TEST(Manifest, AValidManifestPastOneMebibyteIsRefusedForItsSize) {
  // Padding with spaces keeps the JSON valid, so the two parses differ by a single byte. At
  // exactly kMaxManifestBytes the manifest reads; at kMaxManifestBytes + 1 it is refused with the
  // size error.
  const std::string valid =
      R"({"version":"0.3.5","url":"https://h/z","signature":")" + kSignature + "\"}";
  const std::string at_limit = valid + std::string(kMaxManifestBytes - valid.size(), ' ');
  auto read = parse_manifest(at_limit, "linux-x86_64");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(semver_text(read->version), "0.3.5");

  auto refused = parse_manifest(at_limit + " ", "linux-x86_64");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid release manifest: larger than 1 MiB");
}

// An unreadable pub_date such as "ontem" does not refuse the manifest; only that field is left
// empty.
TEST(Manifest, AnUnreadableDateIsLeftOut) {
  auto release =
      parse_manifest(R"({"version":"0.3.5","pub_date":"ontem","url":"https://h/z","signature":")" +
                         kSignature + "\"}",
                     "linux-x86_64");
  ASSERT_TRUE(release) << release.error();
  EXPECT_FALSE(release->pub_date);
}

}  // namespace
}  // namespace zarvel::update
