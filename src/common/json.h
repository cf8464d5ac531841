// JSON conventions shared by every module: ordered objects written compactly,
// 32-bit floats in their shortest form, and a strict typed reader for the
// records the page sends back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace zarvel {

using Json = nlohmann::ordered_json;

// A 32-bit float as a JSON number that writes in the shortest decimal form
// reading back as the same float (1.07f -> 1.07, 118.0f -> 118.0).
Json json_f32(float value);

// Compact text of a JSON value (no spaces); invalid UTF-8 is replaced. Every
// number is written from its shortest digits, which Json::dump does not
// always find: write JSON through this, not through dump().
std::string json_text(const Json& value);

// Parses one JSON document; only white space may follow it. Members that
// appear twice in one object are all kept, in order, so that a strict reader
// can refuse them.
Result<Json> parse_json(std::string_view text);

// ---- Strict reading -------------------------------------------------------
// Error texts follow the usual reader wording:
//   missing field `fps`
//   duplicate field `id`
//   invalid type: string "1", expected an unsigned 32-bit integer
//   invalid length 17, expected struct VideoItem with 18 elements
//   unknown variant `Eligible`, expected one of `eligible`, `alreadySlow`, `lowFps`
// A reader returns nothing on success or the error text.
using ReadError = std::optional<std::string>;

// How a JSON value is named in "invalid type" errors: `string "1"`,
// `integer `5``, `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe_unexpected(const Json& value);

ReadError read_string(const Json& value, std::string& out);
ReadError read_bool(const Json& value, bool& out);
ReadError read_u32(const Json& value, std::uint32_t& out);
ReadError read_u64(const Json& value, std::uint64_t& out);
ReadError read_f64(const Json& value, double& out);
ReadError read_f32(const Json& value, float& out);

// A choice of named unit values: the exact name as a string, or an object with
// exactly one member named by it whose value is null. Writes the index.
ReadError read_choice(const Json& value, std::string_view type_name,
                      std::span<const std::string_view> names, size_t& out);

// One member of a record: its JSON name, how to read its value, and whether
// it may be absent (the caller's default then stays).
struct FieldReader {
  std::string_view name;
  std::function<ReadError(const Json&)> read;
  bool optional = false;
};

// Reads a record from an object (all required members, each once; unknown
// members skipped; values read in document order) or from an array (values in
// member order; trailing optional members may be left out). `type_name` is
// how errors call the record, such as "struct VideoItem".
ReadError read_struct(const Json& value, std::string_view type_name,
                      std::span<const FieldReader> fields);

}  // namespace zarvel
