/*
 * Writes, parses and strictly reads JSON on top of nlohmann's ordered_json. Output goes through
 * write_json, which walks objects and arrays itself so that every floating number passes through
 * write_number's shortest-digit layout; strings, integers, booleans and null use the library's
 * dump with invalid UTF-8 replaced. Parsing drives the library's SAX parser into
 * KeepDuplicatesBuilder, so repeated object members survive for read_struct to refuse. The read_*
 * functions check a value's JSON type and range and return error text built with
 * describe_unexpected, writing the output only on success.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "common/text.h"

namespace zarvel {

Json json_f32(float value) {
  // Store the double nearest to the float's shortest decimal form; the JSON
  // writer then prints that same short form.
  char buffer[64];
  // to_chars on a float gives the float's own shortest digits, e.g. "1.07" for 1.07f; parsing
  // those digits as a double gives the double nearest 1.07 rather than the widened float, whose
  // exact binary value would print with many more digits.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // If either conversion fails, the plainly widened float is stored instead.
  if (ec != std::errc()) return Json(static_cast<double>(value));
  double as_double = 0;
  auto parsed = std::from_chars(buffer, end, as_double);
  if (parsed.ec != std::errc()) return Json(static_cast<double>(value));
  return Json(as_double);
}

namespace {

// A finite double from its shortest digits (exact, unlike the writer's own
// fast search, which now and then gives 17 digits where 8 read back the
// same), laid out as the writer lays numbers out: plain up to 15 integer
// digits with ".0" for whole numbers, "0.000ddd" down to 1e-4, else
// "d.ddde+XX" with at least two exponent digits.
void write_number(double value, std::string& out) {
  // JSON has no NaN or infinity, so these are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  // Scientific shortest form always has one leading digit and an exponent, e.g. 1234.5 gives
  // "1.2345e+03", so the digits and the point position can be taken apart uniformly.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  // On a conversion failure the text is left empty.
  std::string_view text(buffer, ec == std::errc() ? end : buffer);
  if (text.starts_with('-')) {
    out += '-';
    text.remove_prefix(1);
  }
  const size_t e_at = text.find('e');
  std::string digits;
  // Collects the significant digits without the point: "1.2345e+03" gives "12345".
  for (char c : text.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent_text = text.substr(e_at + 1);
  const bool negative_exponent = exponent_text.starts_with('-');
  if (exponent_text.starts_with('-') || exponent_text.starts_with('+')) {
    exponent_text.remove_prefix(1);
  }
  int exponent = 0;
  // The sign was stripped above, so only the magnitude is parsed here and negated afterwards.
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (negative_exponent) exponent = -exponent;

  constexpr int kMinPoint = -4;
  constexpr int kMaxPoint = 15;
  const int k = static_cast<int>(digits.size());
  // For "1.2345e+03", n is 4: four digits come before the point.
  const int n = exponent + 1;  // where the point goes, counted from the first digit
  // Whole numbers: "1.18e+02" has digits "118" with k = 3 and n = 3, giving "118.0". 1e15 has n =
  // 16 and falls through to the exponent form, "1e+15".
  if (k <= n && n <= kMaxPoint) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= kMaxPoint) {
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  } else if (kMinPoint < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    // Exponent form, with the exponent padded to two digits: 1.5e-7 becomes "1.5e-07", while 1e300
    // stays "1e+300".
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    const int shown = n - 1;
    out += shown < 0 ? "e-" : "e+";
    const std::string magnitude = std::to_string(shown < 0 ? -shown : shown);
    if (magnitude.size() < 2) out += '0';
    out += magnitude;
  }
}

// Recursion reaches every nested float, which a single dump() of the whole value would format
// itself.
void write_json(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        // Member names go through a string Json's dump so that they get the same escaping and
        // UTF-8 replacement as string values.
        out += Json(name).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ':';
        write_json(member, out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write_json(item, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::number_float:
      write_number(value.get<double>(), out);
      break;
    // Strings, integers, booleans and null come out from the library as they are.
    default:
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string json_text(const Json& value) {
  std::string out;
  write_json(value, out);
  return out;
}

namespace {

// Builds the document from SAX events, keeping repeated members of an object.
class KeepDuplicatesBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Each SAX callback returns true to keep parsing; scalars go straight into the current container
  // or become the root.
  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Json(v)); }
  bool string(string_t& v) { return add(Json(std::move(v))); }
  bool binary(binary_t& v) { return add(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  // A key is consumed by the very next value or container opened, so at most one is pending at a
  // time.
  bool key(string_t& k) {
    pending_keys_.push_back(std::move(k));
    return true;
  }
  // The position is kept, and returning false makes sax_parse stop and return false.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    error_position_ = position;
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // With no open container, the value is the whole document.
  bool add(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.get_ref<Json::array_t&>().push_back(std::move(v));
    } else {
      // The ordered object is a vector of pairs underneath: appending to it
      // directly keeps a second member of the same name.
      auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
          top.get_ref<Json::object_t&>());
      members.emplace_back(std::move(pending_keys_.back()), std::move(v));
      pending_keys_.pop_back();
    }
    return true;
  }
  // stack_ points at every open container. Only the innermost one's vector grows, and each outer
  // container lives inside its parent's vector, which does not change while a child is open, so
  // the pointers stay valid.
  bool open(Json container) {
    if (stack_.empty()) {
      root_ = std::move(container);
      stack_.push_back(&root_);
      return true;
    }
    Json& top = *stack_.back();
    Json* slot;
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(container));
      slot = &items.back();
    } else {
      auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
          top.get_ref<Json::object_t&>());
      members.emplace_back(std::move(pending_keys_.back()), std::move(container));
      pending_keys_.pop_back();
      slot = &members.back().second;
    }
    stack_.push_back(slot);
    return true;
  }
  // The parser only calls this for a container that is open, so the stack is never empty here.
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> stack_;
  std::vector<std::string> pending_keys_;
  std::string error_;
  std::size_t error_position_ = 0;
};

// Quotes with JSON escapes, as in `string "1"`.
std::string quote_string(const std::string& s) {
  return json_text(Json(s));
}

// Shortest digits with ".0" added when there is no point or exponent, so 5.0 reads "5.0" rather
// than "5". The 'n' check leaves "inf" and "nan" alone.
std::string format_float_plain(double v) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  std::string out(buffer, ec == std::errc() ? end : buffer);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

// The library stores non-negative parsed integers as unsigned and negative ones as signed, so both
// kinds are range-checked against Int. Floats, even 5.0, are refused as an invalid type.
template <class Int>
ReadError read_unsigned(const Json& value, Int& out, std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // E.g. 4294967296 read as u32 gives "invalid value: integer `4294967296`, expected an unsigned
    // 32-bit integer".
    if (v > std::numeric_limits<Int>::max()) {
      return "invalid value: integer `" + std::to_string(v) + "`, expected " +
             std::string(expected);
    }
    out = static_cast<Int>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 0) {
      return "invalid value: integer `" + std::to_string(v) + "`, expected " +
             std::string(expected);
    }
    if (static_cast<std::uint64_t>(v) > std::numeric_limits<Int>::max()) {
      return "invalid value: integer `" + std::to_string(v) + "`, expected " +
             std::string(expected);
    }
    out = static_cast<Int>(v);
    return std::nullopt;
  }
  return invalid_type(value, expected);
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  KeepDuplicatesBuilder builder;
  // The final true makes the parser require the whole input to be one document, so trailing
  // non-whitespace fails.
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  // A fallback text is used in case the parser failed without reporting an error.
  if (!ok) return fail(builder.error().empty() ? "invalid JSON" : builder.error());
  return builder.take();
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string:
      return "string " + quote_string(value.get_ref<const std::string&>());
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_float_plain(value.get<double>()) + "`";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Binary and any other kinds are named just "value".
    default:
      return "value";
  }
}

ReadError read_string(const Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

ReadError read_bool(const Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return std::nullopt;
}

ReadError read_u32(const Json& value, std::uint32_t& out) {
  return read_unsigned(value, out, "an unsigned 32-bit integer");
}

ReadError read_u64(const Json& value, std::uint64_t& out) {
  return read_unsigned(value, out, "an unsigned 64-bit integer");
}

ReadError read_f64(const Json& value, double& out) {
  // is_number also accepts integers, which are converted to double.
  if (!value.is_number()) return invalid_type(value, "a 64-bit floating-point number");
  out = value.get<double>();
  return std::nullopt;
}

ReadError read_f32(const Json& value, float& out) {
  if (!value.is_number()) return invalid_type(value, "a 32-bit floating-point number");
  // Narrowing to float rounds to the nearest float.
  out = static_cast<float>(value.get<double>());
  return std::nullopt;
}

ReadError read_choice(const Json& value, std::string_view type_name,
                      std::span<const std::string_view> names, size_t& out) {
  auto unknown = [&](const std::string& name) {
    std::string text = "unknown variant `";
    text += name;
    text += "`, expected one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += ", ";
      text += '`';
      text += names[i];
      text += '`';
    }
    return text;
  };
  auto find = [&](const std::string& name) -> std::optional<size_t> {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::nullopt;
  };
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    auto index = find(name);
    if (!index) return unknown(name);
    out = *index;
    return std::nullopt;
  }
  if (value.is_object()) {
    // The object form must be exactly one member, such as {"eligible": null}.
    if (value.size() != 1) return "invalid value: map, expected map with a single key";
    auto member = value.begin();
    const std::string name = member.key();
    const Json& inner = member.value();
    // An unknown name is reported before a non-null value is.
    auto index = find(name);
    if (!index) return unknown(name);
    if (!inner.is_null()) {
      return invalid_type(inner, "unit variant " + std::string(type_name) + "::" + name);
    }
    out = *index;
    return std::nullopt;
  }
  return invalid_type(value, "string or map");
}

ReadError read_struct(const Json& value, std::string_view type_name,
                      std::span<const FieldReader> fields) {
  if (value.is_array()) {
    const auto& items = value.get_ref<const Json::array_t&>();
    // required is one past the last non-optional field, so only trailing optional fields may be
    // left out: for fields a, b?, c, d?, an array of 3 is accepted and one of 2 is refused.
    size_t required = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!fields[i].optional) required = i + 1;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= items.size()) {
        if (i < required) {
          return "invalid length " + std::to_string(items.size()) + ", expected " +
                 std::string(type_name) + " with " + std::to_string(fields.size()) + " elements";
        }
        break;
      }
      // Field errors come before the too-long check below, since values are read first.
      if (auto error = fields[i].read(items[i])) return error;
    }
    if (items.size() > fields.size()) {
      return "invalid length " + std::to_string(items.size()) +
             ", expected fewer elements in array";
    }
    return std::nullopt;
  }
  if (!value.is_object()) return invalid_type(value, type_name);

  // parse_json keeps repeated members, so a second member with a field's name reaches this loop
  // and is refused as a duplicate. Names that match no field are skipped.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [name, member] : value.items()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != name) continue;
      if (seen[i]) return "duplicate field `" + std::string(fields[i].name) + "`";
      seen[i] = true;
      if (auto error = fields[i].read(member)) return error;
      break;
    }
  }
  // An optional field that is never seen keeps whatever the caller's reader left in place.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && !fields[i].optional) {
      return "missing field `" + std::string(fields[i].name) + "`";
    }
  }
  return std::nullopt;
}

}  // namespace zarvel
