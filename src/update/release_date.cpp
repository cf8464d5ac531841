/*
 * Reads an RFC 3339 date-time by fixed positions (a four-digit year, then two-digit fields with
 * separators at offsets 4, 7, 10, 13 and 16), then an optional fraction and a zone. It keeps the
 * offset as written rather than converting to UTC, and date_text turns such a value back into
 * display text.
 */
#include "update/release_date.h"

#include <cstdio>
#include <cstdlib>

namespace zarvel::update {
namespace {

// Reads exactly `count` digits at `at`; -1 when they are not there.
int digits(std::string_view text, size_t at, size_t count) {
  // A read past the end answers -1, so a short text fails the later range checks instead of
  // reading out of bounds.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<ReleaseDate> parse_rfc3339(std::string_view text) {
  ReleaseDate date;
  date.year = digits(text, 0, 4);
  date.month = digits(text, 5, 2);
  date.day = digits(text, 8, 2);
  date.hour = digits(text, 11, 2);
  date.minute = digits(text, 14, 2);
  date.second = digits(text, 17, 2);
  // The fields read above count only once the length and separators hold; at least 20 characters
  // guarantees that text[19] exists for the fraction or zone check.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  char separator = text[10];
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
  // The day is checked last, so days_in_month runs only once the month is known to be 1 to 12. A
  // second of 60 is refused, so leap seconds do not parse.
  if (date.year < 0 || date.month < 1 || date.month > 12 || date.day < 1 || date.hour < 0 ||
      date.hour > 23 || date.minute < 0 || date.minute > 59 || date.second < 0 ||
      date.second > 59 || date.day > days_in_month(date.year, date.month)) {
    return std::nullopt;
  }
  size_t at = 19;
  if (text[at] == '.') {
    size_t start = ++at;
    // The first digit counts tenths of a second, in nanoseconds; after nine digits scale reaches
    // 0, so any further digits add nothing.
    std::uint32_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      date.nanosecond += static_cast<std::uint32_t>(text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") return date;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  int hours = digits(zone, 1, 2), minutes = digits(zone, 4, 2);
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
  // For example, "-03:00" gives -(3*3600 + 0) = -10800, and "+05:30" gives 19800.
  date.offset_seconds = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return date;
}

std::string date_text(const ReleaseDate& date) {
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, "%09u", static_cast<unsigned>(date.nanosecond));
  std::string digits_kept(fraction);
  while (digits_kept.size() > 1 && digits_kept.back() == '0') digits_kept.pop_back();
  int offset = std::abs(date.offset_seconds);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:%02d", date.year,
                date.month, date.day, date.hour, date.minute, date.second, digits_kept.c_str(),
                date.offset_seconds < 0 ? '-' : '+', offset / 3600, offset / 60 % 60, offset % 60);
  return text;
}

}  // namespace zarvel::update
