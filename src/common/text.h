// Text helpers shared by every module: UTF-8 checks and lossy decoding,
// ASCII-only case folding, number templates and system error texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvel {

bool is_valid_utf8(std::string_view bytes);

// Replaces every invalid UTF-8 sequence by U+FFFD (one per maximal invalid
// subpart, the usual lossy decoding).
std::string utf8_lossy(std::string_view bytes);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Only A-Z are folded; every other byte is kept.
std::string ascii_lower(std::string_view text);

// "{:.N}": fixed-point, exactly `decimals` digits, correctly rounded from the
// stored value, negative zero keeps its sign, never exponent notation.
std::string format_fixed(double value, int decimals);
std::string format_fixed(float value, int decimals);

// "{:0W}": the integer padded with leading zeros to at least `width` digits.
std::string zero_pad(std::uint64_t value, int width);

// The system's text for an errno value.
std::string system_error_text(int error_number);

// Trims Unicode white space at both ends (ASCII and the common Unicode spaces).
std::string_view trim_space(std::string_view text);

// Reads the whole text as a decimal floating-point number: an optional sign,
// then digits with an optional point and exponent ("1.", ".5", "2e3"), or
// "inf", "infinity", "nan" in any letter case. No white space, no hex; a
// value too large is infinite, one too small is zero. Independent of the
// C locale (GTK sets it from the environment).
std::optional<double> parse_decimal(std::string_view text);

}  // namespace zarvel
