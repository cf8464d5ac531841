/*
 * Pins the exact output of the text helpers: fixed-point formatting, zero padding, UTF-8 checking
 * and lossy repair, ASCII lowercasing, trimming and whole-text decimal parsing. Inputs sit beside
 * expected results, so a changed rule fails as one named case.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zarvel {
namespace {

// Rounding works on the binary value actually stored: 2.675 is held slightly below and gives 2.67,
// while the exact tie 0.125 goes to even, giving 0.12.
TEST(FormatFixed, RoundsFromTheStoredValueAndKeepsNegativeZero) {
  struct Case {
    double value;
    int decimals;
    const char* expected;
  };
  const Case cases[] = {
      {2.5, 2, "2.50"},
      {0.0, 2, "0.00"},
      {-0.0, 4, "-0.0000"},
      {-0.00001, 4, "-0.0000"},
      {1e22, 1, "10000000000000000000000.0"},
      {0.125, 2, "0.12"},  // exact binary half: rounds to even
      {2.675, 2, "2.67"},  // stored just below 2.675
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.expected) << c.value;
  }
  // A float is rounded from its own value, not from a double near it.
  EXPECT_EQ(format_fixed(0.00375f, 4), "0.0037");
  EXPECT_EQ(format_fixed(-0.0f, 4), "-0.0000");
}

// The width is a minimum; longer numbers are written in full.
TEST(ZeroPad, PadsToWidthAndNeverCuts) {
  EXPECT_EQ(zero_pad(12, 6), "000012");
  EXPECT_EQ(zero_pad(0, 6), "000000");
  EXPECT_EQ(zero_pad(1234567, 6), "1234567");
  EXPECT_EQ(zero_pad(18446744073709551615ULL, 6), "18446744073709551615");
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidPart) {
  EXPECT_TRUE(is_valid_utf8("açaí →"));
  EXPECT_FALSE(is_valid_utf8("a\xFFz"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a UTF-16 surrogate
  EXPECT_EQ(utf8_lossy("a\xFFz"), "a\xEF\xBF\xBDz");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(utf8_lossy("\xE2\x86z"), "\xEF\xBF\xBDz");
  // Unlike the truncated sequence above, this two-byte input gets one replacement per byte.
  EXPECT_EQ(utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/v\xE9.mp4")), "/tmp/v\xEF\xBF\xBD.mp4");
}

TEST(AsciiLower, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("ZARVEL000007.MP4"), "zarvel000007.mp4");
  // Only ASCII letters change; the multi-byte leading letter stays as it is.
  EXPECT_EQ(ascii_lower("ÁB"), "Áb");
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_space("  \t59.94p\r\n"), "59.94p");
  EXPECT_EQ(trim_space("\xC2\xA0"
                       "25\xE3\x80\x80"),
            "25");
  EXPECT_EQ(trim_space("   "), "");
}

}  // namespace
}  // namespace zarvel

namespace zarvel {
namespace {

// The whole text must be a number: surrounding spaces, commas, hex, a bare sign or point, and a
// dangling exponent all give nothing. Out-of-range exponents saturate, so 1e400 gives infinity and
// 1e-400 gives zero.
TEST(ParseDecimal, ReadsTheWholeTextAsADecimalNumberOrNothing) {
  struct Case {
    std::string_view text;
    std::optional<double> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"12.345000", 12.345},
      {"+1.5", 1.5},
      {"-2", -2},
      {"1.", 1},
      {".5", 0.5},
      {"1e3", 1000},
      {"2.5E-1", 0.25},
      {"inf", inf},
      {"-Infinity", -inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0},
      {"0e99999", 0},
      {"", {}},
      {".", {}},
      {"+", {}},
      {" 1", {}},
      {"1 ", {}},
      {"1,5", {}},
      {"0x10", {}},
      {"1e", {}},
      {"1e+", {}},
      {"N/A", {}},
      {"nan(1)", {}},
      {"--1", {}},
      {"1.2.3", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal(c.text), c.expected) << c.text;
  }
  // NaN is checked outside the table because NaN never compares equal, so EXPECT_EQ would fail
  // even on a correct result.
  auto nan = parse_decimal("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace zarvel
