// Version order and the publication date's text.
#include <gtest/gtest.h>

#include "update/release_date.h"
#include "update/semver.h"

namespace zarvel::update {
namespace {

// Each pair is checked both ways, so compare must be antisymmetric; rows cover numeric order (9
// below 10), a pre-release below its release, a longer identifier list above its prefix, numeric
// identifiers below alphanumeric ones, and the 64-bit maximum as a major version.
TEST(SemVer, OrdersReleasesPreReleasesAndNumbersAsSemanticVersions) {
  // Each row: lower, higher.
  const char* rows[][2] = {
      {"0.3.4", "0.3.5"},
      {"0.3.9", "0.3.10"},
      {"0.9.0", "0.10.0"},
      {"0.3.5-rc.1", "0.3.5"},
      {"0.3.5-alpha", "0.3.5-alpha.1"},
      {"0.3.5-alpha.1", "0.3.5-alpha.beta"},
      {"0.3.5-beta.2", "0.3.5-beta.11"},
      {"0.3.5-rc.1", "0.3.5-rc.1a"},
      {"0.3.4", "0.3.5-rc.1"},
      {"1.0.0", "18446744073709551615.0.0"},
  };
  for (auto& row : rows) {
    auto lower = parse_semver(row[0]), higher = parse_semver(row[1]);
    ASSERT_TRUE(lower && higher) << row[0] << " " << row[1];
    // Only the sign of compare is checked, not its magnitude.
    EXPECT_TRUE(compare(*lower, *higher) < 0) << row[0] << " < " << row[1];
    EXPECT_TRUE(compare(*higher, *lower) > 0) << row[1] << " > " << row[0];
  }
  // Build metadata after the plus sign is ignored when comparing, so these tie.
  EXPECT_TRUE(compare(*parse_semver("0.3.5+build.7"), *parse_semver("0.3.5")) == 0);
}

TEST(SemVer, RefusesTextThatIsNotASemanticVersion) {
  // Refused inputs include leading zeros, empty identifiers, surrounding text, a major one past
  // the 64-bit maximum, and non-ASCII identifiers.
  for (const char* text :
       {"", "0.3", "0.3.4.1", "00.3.4", "0.03.4", "0.3.4-", "0.3.4-01", "0.3.4+", "0.3.4-a..b",
        "v0.3.4", "0.3.4 ", "0.3.x", "18446744073709551616.0.0", "0.3.4-é"}) {
    EXPECT_FALSE(parse_semver(text)) << text;
  }
}

TEST(SemVer, TextKeepsPreReleaseAndBuild) {
  for (const char* text : {"0.3.4", "1.2.3-rc.1", "1.2.3-rc.1+build.5", "1.2.3+exp.sha.5114f85"}) {
    // Printing must return the parsed text unchanged, pre-release and build included.
    EXPECT_EQ(semver_text(*parse_semver(text)), text);
  }
}

TEST(ReleaseDate, IsWrittenInTheManifestsOwnOffset) {
  // Output keeps the input offset, prints the hour unpadded, trims fraction zeros to one digit,
  // cuts digits past nine without rounding, and accepts lowercase t and z.
  const char* rows[][2] = {
      {"2025-03-01T12:00:00Z", "2025-03-01 12:00:00.0 +00:00:00"},
      {"2025-03-01T09:05:07.250-03:00", "2025-03-01 9:05:07.25 -03:00:00"},
      {"2025-12-31t23:59:59.000000001+05:45", "2025-12-31 23:59:59.000000001 +05:45:00"},
      {"0999-01-02T00:00:00.1234567899z", "0999-01-02 0:00:00.123456789 +00:00:00"},
      {"2024-02-29T01:02:03-00:30", "2024-02-29 1:02:03.0 -00:30:00"},
  };
  for (auto& row : rows) {
    auto date = parse_rfc3339(row[0]);
    ASSERT_TRUE(date) << row[0];
    EXPECT_EQ(date_text(*date), row[1]) << row[0];
  }
}

TEST(ReleaseDate, RefusesDatesThatDoNotExistOrDoNotRead) {
  // A date needs a time, an offset with a colon under 24 hours, a real calendar day, and digits
  // after any decimal point.
  for (const char* text :
       {"", "2025-03-01", "2025-03-01T12:00:00", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
        "2025-03-01T24:00:00Z", "2025-03-01T12:60:00Z", "2025-03-01T12:00:00.Z",
        "2025-03-01T12:00:00+0300", "2025-03-01T12:00:00+24:00", "2025/03/01T12:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

}  // namespace
}  // namespace zarvel::update
