// Publication dates of the release manifest: RFC 3339 date-times, kept in the
// offset they were written in, and their display text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvel::update {

struct ReleaseDate {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;  // east of UTC; "Z" is 0
};

// "2025-03-01T09:05:07.250-03:00"; nothing when the text is not an RFC 3339
// date-time or names a day or time that does not exist. Digits beyond the
// ninth of the fraction are dropped.
std::optional<ReleaseDate> parse_rfc3339(std::string_view text);

// "2025-03-01 9:05:07.25 -03:00:00": the date, the hour without a leading
// zero, the fraction of the second without trailing zeros (at least one
// digit) and the offset as signed hours, minutes and seconds.
std::string date_text(const ReleaseDate& date);

}  // namespace zarvel::update
