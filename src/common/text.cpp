/*
 * Checks and repairs UTF-8, folds ASCII case, formats and pads numbers, trims Unicode white space
 * and parses decimal text. is_valid_utf8 and utf8_lossy share one scanner, valid_sequence_length,
 * which measures either a valid sequence or the invalid run to replace. parse_decimal checks the
 * number's grammar itself before handing the text to std::from_chars, and leading_power decides
 * the result only when from_chars reports a value out of range.
 */
#include "common/text.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace zarvel {
namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 with `bad_len` set
// to the length of the maximal invalid subpart to replace.
size_t valid_sequence_length(std::string_view s, size_t i, size_t& bad_len) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  // bad_len starts at one, so a byte that cannot start any sequence is replaced on its own and
  // callers always move forward.
  bad_len = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  // lo and hi bound only the second byte: E0 and F0 raise the floor to refuse overlong forms, ED
  // lowers the ceiling to refuse surrogates and F4 keeps code points at or below U+10FFFF; later
  // bytes are always 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Lone continuation bytes, C0, C1 and F5 to FF start nothing valid.
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // When the text ends mid-sequence, bad_len covers the lead and the continuations already
    // checked, so "E2 82" at the end becomes one U+FFFD.
    if (i + k >= s.size()) {
      bad_len = k;
      return 0;
    }
    unsigned char b = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80;
    unsigned char max = k == 1 ? hi : 0xBF;
    // A byte outside its range ends the invalid part before it, so "E0 80" gives bad_len 1 and the
    // 80 is then replaced on its own: two U+FFFD.
    if (b < min || b > max) {
      bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  // Empty input is valid; the first bad sequence ends the scan.
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t n = valid_sequence_length(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t n = valid_sequence_length(bytes, i, bad);
    if (n == 0) {
      // U+FFFD in UTF-8; bad is at least one, so the loop always advances.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string format_fixed(double value, int decimals) {
  char buffer[512];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // When the text would not fit the buffer, to_chars reports an error and std::to_string's
  // six-decimal form is returned instead of `decimals` digits.
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

std::string format_fixed(float value, int decimals) {
  char buffer[512];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

std::string zero_pad(std::uint64_t value, int width) {
  std::string digits = std::to_string(value);
  // Never truncates: zero_pad(7, 3) is "007" and zero_pad(1234, 2) stays "1234".
  if (static_cast<int>(digits.size()) < width) {
    digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  }
  return digits;
}

std::string system_error_text(int error_number) {
  return std::generic_category().message(error_number);
}

std::string_view trim_space(std::string_view text) {
  // White space as Unicode defines it, in its UTF-8 forms.
  static constexpr std::string_view kSpaces[] = {" ",
                                                 "\t",
                                                 "\n",
                                                 "\v",
                                                 "\f",
                                                 "\r",
                                                 "\xC2\x85",
                                                 "\xC2\xA0",
                                                 "\xE1\x9A\x80",
                                                 "\xE2\x80\x80",
                                                 "\xE2\x80\x81",
                                                 "\xE2\x80\x82",
                                                 "\xE2\x80\x83",
                                                 "\xE2\x80\x84",
                                                 "\xE2\x80\x85",
                                                 "\xE2\x80\x86",
                                                 "\xE2\x80\x87",
                                                 "\xE2\x80\x88",
                                                 "\xE2\x80\x89",
                                                 "\xE2\x80\x8A",
                                                 "\xE2\x80\xA8",
                                                 "\xE2\x80\xA9",
                                                 "\xE2\x80\xAF",
                                                 "\xE2\x81\x9F",
                                                 "\xE3\x80\x80"};
  // Passes repeat until one removes nothing, because a trim can uncover a space listed earlier: in
  // "\t x" the first pass checks for a space before removing the tab, and only the second pass
  // takes the space.
  bool changed = true;
  while (changed && !text.empty()) {
    changed = false;
    for (std::string_view space : kSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        changed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        changed = true;
      }
    }
  }
  return text;
}

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Power of ten of the first significant digit of a validated number text
// (digits, point, exponent): tells overflow from underflow when the reader
// reports a value out of range.
long long leading_power(std::string_view number) {
  // Exponent digits stop accumulating past 100000, far beyond double's range, so a very long
  // exponent cannot overflow the long long.
  size_t exponent_at = number.find_first_of("eE");
  std::string_view mantissa = number.substr(0, exponent_at);
  long long exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = number.substr(exponent_at + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (char c : digits) {
      if (exponent < 100000) exponent = exponent * 10 + (c - '0');
    }
    if (negative) exponent = -exponent;
  }
  size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  // The first nonzero mantissa digit sets the power: "1e400" gives 0 + 400 = 400, "0.01e-400"
  // gives -2 - 400 = -402.
  for (size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] == '.' || mantissa[i] == '0') continue;
    long long position =
        i < point ? static_cast<long long>(point - i - 1) : -static_cast<long long>(i - point);
    return position + exponent;
  }
  return 0;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  bool negative = false;
  // The sign is taken off here for every form and put back at the end; a sign before nan is
  // dropped.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const std::string lower = ascii_lower(text);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  // digits [. digits] [e [sign] digits], at least one mantissa digit.
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  // Any byte left over, white space included, rejects the text.
  if (i != text.size()) return std::nullopt;

  double value = 0;
  // from_chars does not depend on the C locale, unlike strtod.
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Out of range: a positive leading power means overflow and gives infinity, otherwise the
    // value underflowed to zero.
    value = leading_power(text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  // Negation also applies to zero, so "-1e-400" returns -0.0.
  return negative ? -value : value;
}

}  // namespace zarvel
