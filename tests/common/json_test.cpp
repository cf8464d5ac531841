/*
 * Checks the JSON layer through its public calls: json_text for writing, parse_json for reading
 * text, and read_struct and read_choice for turning a parsed Json into C++ values or an error
 * text. Writing tests pin exact output strings. Reading tests parse a literal first and then pass
 * the result to a reader, so each error string belongs to one malformed input.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace zarvel {
namespace {

// A float gets only as many digits as tell it apart from its neighbouring floats: 0.0088941176f,
// typed with eight significant digits, comes out with seven as 0.008894118.
TEST(JsonF32, WritesTheShortestFormThatReadsBackAsTheSameFloat) {
  EXPECT_EQ(json_text(json_f32(1.07f)), "1.07");
  EXPECT_EQ(json_text(json_f32(118.0f)), "118.0");
  EXPECT_EQ(json_text(json_f32(0.045f)), "0.045");
  EXPECT_EQ(json_text(json_f32(-0.025f)), "-0.025");
  EXPECT_EQ(json_text(json_f32(0.0088941176f)), "0.008894118");
  EXPECT_EQ(json_text(Json::array({json_f32(0.045f), json_f32(0.02f), json_f32(-0.025f)})),
            "[0.045,0.02,-0.025]");
  // Digits a fast search gets wrong now and then: no 17-digit detours.
  EXPECT_EQ(json_text(json_f32(13.480213f)), "13.480213");
  EXPECT_EQ(json_text(json_f32(0.0010000028f)), "0.0010000028");
  // Small magnitudes switch to exponent form with at least two exponent digits, and negative zero
  // below keeps its sign.
  EXPECT_EQ(json_text(json_f32(1.964e-5f)), "1.964e-05");
  EXPECT_EQ(json_text(json_f32(-0.0f)), "-0.0");
}

TEST(JsonText, WritesEveryNumberInItsShortestFormKeepingTheLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // The cases bracket both switches to exponent form: 123456789012345.0 stays fixed but 1e15 does
  // not, and 0.0001 stays fixed but 1e-5 does not. NaN and infinities have no JSON number, so they
  // become null.
  const Case cases[] = {
      {13.480213, "13.480213"},
      {0.00011324, "0.00011324"},
      {2.002, "2.002"},
      {30, "30.0"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1e+15"},
      {1.234567890123456e15, "1.234567890123456e+15"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_text(Json(c.value)), c.text) << c.text;

  // Everything else is written as before: compact, members in order, texts
  // escaped, invalid UTF-8 replaced.
  Json doc = Json::object();
  // The key holds a quote and a newline, both escaped on output; the string value holds an invalid
  // byte that is replaced on output.
  doc["b\"\n"] = Json::array({1, -2, true, nullptr, "a\xFFz", Json::object()});
  doc["a"] = Json::array();
  // The largest 64-bit unsigned value must come out digit for digit, and members keep insertion
  // order, b before a.
  doc["n"] = 18446744073709551615ULL;
  EXPECT_EQ(json_text(doc),
            "{\"b\\\"\\n\":[1,-2,true,null,\"a\xEF\xBF\xBDz\",{}],\"a\":[],"
            "\"n\":18446744073709551615}");
}

// Both duplicate keys stay in the object (size 2). White space around the value is allowed, but
// trailing text or no value at all makes parsing fail.
TEST(ParseJson, KeepsRepeatedMembersAndRefusesTrailingText) {
  auto doc = parse_json(R"({"id":"a","id":"b"})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->size(), 2u);
  EXPECT_TRUE(parse_json("  [1, 2]  \n").ok());
  EXPECT_FALSE(parse_json("[1] x").ok());
  EXPECT_FALSE(parse_json("").ok());
}

struct Pair {
  std::uint32_t a = 0;
  std::string b;
  bool c = false;  // optional, default false
};

// Each FieldReader pairs a key with a reader that writes into out. The trailing true marks c as
// optional, which is why objects without c and two-element arrays are accepted.
ReadError read_pair(const Json& v, Pair& out) {
  const FieldReader fields[] = {
      {"a", [&](const Json& x) { return read_u32(x, out.a); }},
      {"b", [&](const Json& x) { return read_string(x, out.b); }},
      {"c", [&](const Json& x) { return read_bool(x, out.c); }, true},
  };
  // This name appears verbatim in type and length errors, as in expected struct Pair with 3
  // elements.
  return read_struct(v, "struct Pair", fields);
}

TEST(ReadStruct, ErrorTextsFollowTheUsualWording) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  };
  // Objects are read by key, with unknown keys ignored. Arrays are read by position and take two
  // or three elements.
  const Case cases[] = {
      {R"({"a":1,"b":"x"})", nullptr},
      {R"({"a":1,"b":"x","zzz":[1]})", nullptr},
      {R"([1,"x"])", nullptr},
      {R"([1,"x",true])", nullptr},
      {R"({"b":"x"})", "missing field `a`"},
      {R"({"a":1,"a":2,"b":"x"})", "duplicate field `a`"},
      {R"({"a":"1","b":"x"})", "invalid type: string \"1\", expected an unsigned 32-bit integer"},
      {R"({"a":-1,"b":"x"})", "invalid value: integer `-1`, expected an unsigned 32-bit integer"},
      {R"({"a":4294967296,"b":"x"})",
       "invalid value: integer `4294967296`, expected an unsigned 32-bit integer"},
      {R"({"a":1.5,"b":"x"})",
       "invalid type: floating point `1.5`, expected an unsigned 32-bit integer"},
      {R"({"a":1,"b":null})", "invalid type: null, expected a string"},
      {R"({"a":1,"b":"x","c":1})", "invalid type: integer `1`, expected a boolean"},
      {R"([1])", "invalid length 1, expected struct Pair with 3 elements"},
      {R"([1,"x",true,4])", "invalid length 4, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Pair"},
      // Members are read in document order: the first bad one decides.
      {R"({"b":5,"a":"q"})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto doc = parse_json(c.json);
    ASSERT_TRUE(doc.ok()) << c.json;
    Pair pair;
    auto error = read_pair(*doc, pair);
    if (c.error == nullptr) {
      // gtest streams the message only when the check fails, so *error is dereferenced only when
      // an error is present.
      EXPECT_FALSE(error.has_value()) << c.json << ": " << *error;
    } else {
      EXPECT_EQ(error.value_or("<accepted>"), c.error) << c.json;
    }
  }
}

// A choice is either a string equal to one name, case included, or an object with one key whose
// value is null. On success, index receives the position in names.
TEST(ReadChoice, AcceptsExactNameOrOneMemberObjectWithNull) {
  constexpr std::array<std::string_view, 3> names = {"eligible", "alreadySlow", "lowFps"};
  struct Case {
    const char* json;
    const char* error;
    size_t index;
  };
  const Case cases[] = {
      {R"("alreadySlow")", nullptr, 1},
      {R"({"lowFps":null})", nullptr, 2},
      {R"("Eligible")",
       "unknown variant `Eligible`, expected one of `eligible`, `alreadySlow`, `lowFps`", 0},
      {R"({"eligible":1})", "invalid type: integer `1`, expected unit variant SlowStatus::eligible",
       0},
      {R"({"eligible":null,"lowFps":null})", "invalid value: map, expected map with a single key",
       0},
      {R"(3)", "invalid type: integer `3`, expected string or map", 0},
  };
  for (const auto& c : cases) {
    auto doc = parse_json(c.json);
    ASSERT_TRUE(doc.ok());
    // 99 is outside the three names, so an accepted case that never wrote index fails the index
    // check.
    size_t index = 99;
    auto error = read_choice(*doc, "SlowStatus", names, index);
    if (c.error == nullptr) {
      EXPECT_FALSE(error.has_value()) << c.json;
      EXPECT_EQ(index, c.index);
    } else {
      EXPECT_EQ(error.value_or("<accepted>"), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace zarvel
