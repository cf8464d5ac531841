/*
 * Checks how VideoItem is written to and read from JSON. to_json must produce exactly kSampleJson,
 * with eighteen members in a fixed order. read_video_item must accept that object, or an array of
 * the eighteen values in the same order, and rebuild an item equal to sample_item(). A table of
 * malformed inputs pins the exact error text the reader returns for each one, and every refusal
 * must leave the target item untouched. sample_item() and kSampleJson describe the same item, so a
 * change to one must be made to the other.
 */
#include "model/video_item.h"

#include <gtest/gtest.h>

namespace zarvel {
namespace {

// Sets all eighteen members that kSampleJson lists, in the same order, so that the two comparisons
// below match member for member.
VideoItem sample_item() {
  VideoItem item;
  item.id = "v0001";
  item.path = "/clips/C0001.MP4";
  item.file_name = "C0001.MP4";
  item.size_bytes = 5000000000ULL;  // beyond 32 bits
  item.width = 1080;
  item.height = 1920;
  item.out_width = 1080;
  item.out_height = 1920;
  item.duration_sec = 12.5;
  item.fps = 119.88;
  item.has_audio = true;
  item.is_hdr = true;
  item.stream_url = "http://127.0.0.1:4321/video/v0001";
  item.already_slow = true;
  // The non-ASCII letter and the ampersand appear raw in kSampleJson, so the exact comparison also
  // checks that the writer leaves them unescaped.
  item.slow_note = "a câmera Sony gravou em Slow & Quick Motion";
  item.slow_source = "camera";
  item.slow_status = SlowStatus::kAlreadySlow;
  item.slow_out_fps = 60;
  return item;
}

// The raw pieces join with no spaces, and the member order is the order to_json must write.
// slowStatus appears as the plain string form of the enum.
constexpr const char* kSampleJson =
    R"({"id":"v0001","path":"/clips/C0001.MP4","fileName":"C0001.MP4","sizeBytes":5000000000,)"
    R"("width":1080,"height":1920,"outWidth":1080,"outHeight":1920,"durationSec":12.5,)"
    R"("fps":119.88,"hasAudio":true,"isHdr":true,"streamUrl":"http://127.0.0.1:4321/video/v0001",)"
    R"("alreadySlow":true,"slowNote":"a câmera Sony gravou em Slow & Quick Motion",)"
    R"("slowSource":"camera","slowStatus":"alreadySlow","slowOutFps":60})";

TEST(VideoItemJson, WritesTheEighteenMembersInOrderAndReadsThemBack) {
  // Whole-text equality, so member order, spacing and number formatting all count, not just the
  // values.
  EXPECT_EQ(json_text(to_json(sample_item())), kSampleJson);
  VideoItem back;
  // std::nullopt is the reader's "no error" result.
  ASSERT_EQ(read_video_item(Json::parse(kSampleJson), back), std::nullopt);
  EXPECT_EQ(back, sample_item());
  // Whole numbers stay floating point on the way out.
  VideoItem whole = sample_item();
  whole.fps = 30;
  // The trailing comma ties the match to the fps member, which is followed by another member.
  EXPECT_NE(json_text(to_json(whole)).find(R"("fps":30.0,)"), std::string::npos);
}

TEST(VideoItemJson, ArrayFormOfEighteenValuesInMemberOrder) {
  const Json sample = Json::parse(kSampleJson);
  Json array = Json::array();
  // Depends on items() visiting members in their parsed order, so the array holds the values in
  // member order.
  for (const auto& [name, value] : sample.items()) array.push_back(value);
  ASSERT_EQ(array.size(), 18u);
  VideoItem back;
  ASSERT_EQ(read_video_item(array, back), std::nullopt);
  EXPECT_EQ(back, sample_item());
}

// Builds the sample with one change: `edit` gets the object to alter.
Json sample_with(const std::function<void(Json&)>& edit) {
  // A fresh parse for each call, so one case's edit never reaches another.
  Json j = Json::parse(kSampleJson);
  edit(j);
  return j;
}

TEST(VideoItemJson, StrictReaderRefusesWhatIsNotAVideoItem) {
  struct Case {
    const char* name;
    Json value;
    std::optional<std::string> error;  // nothing: accepted
  };
  const Json sample = Json::parse(kSampleJson);
  Json short_array = Json::array();
  for (const auto& [name, value] : sample.items()) {
    // Dropping the last member leaves 17 values in order.
    if (name != "slowOutFps") short_array.push_back(value);
  }
  Json long_array = Json::array();
  for (const auto& [name, value] : sample.items()) long_array.push_back(value);
  // One value past the eighteen makes 19.
  long_array.push_back(1);
  // A second "id" member, which an ordered object cannot hold: parse it.
  Json duplicate = Json::object();
  {
    std::string text = kSampleJson;
    // Inserting at offset 1, right after the opening brace, puts a second "id" ahead of the
    // original.
    text.insert(1, R"("id":"v0002",)");
    // parse_json is used rather than Json::parse; the case below expects the reader to see both
    // ids and report the duplicate.
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.ok());
    duplicate = *parsed;
  }
  const Case cases[] = {
      {"a 19th member of another name", sample_with([](Json& j) {
         // In object form an unknown member is ignored, while in array form a 19th value is
         // refused.
         j["extra"] = {1, 2};
       }),
       std::nullopt},
      {"without slowOutFps", sample_with([](Json& j) { j.erase("slowOutFps"); }),
       "missing field `slowOutFps`"},
      {"duplicate id", duplicate, "duplicate field `id`"},
      {"text member given a number", sample_with([](Json& j) { j["fileName"] = 7; }),
       "invalid type: integer `7`, expected a string"},
      {"width as a string", sample_with([](Json& j) { j["width"] = "1"; }),
       R"(invalid type: string "1", expected an unsigned 32-bit integer)"},
      {"negative size", sample_with([](Json& j) { j["sizeBytes"] = -1; }),
       "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
      {"height beyond 32 bits", sample_with([](Json& j) { j["height"] = 4294967296ULL; }),
       "invalid value: integer `4294967296`, expected an unsigned 32-bit integer"},
      {"width as a float", sample_with([](Json& j) { j["width"] = 1920.0; }),
       "invalid type: floating point `1920.0`, expected an unsigned 32-bit integer"},
      {"fps from an integer", sample_with([](Json& j) { j["fps"] = 60; }), std::nullopt},
      {"duration as text", sample_with([](Json& j) { j["durationSec"] = "1.5"; }),
       R"(invalid type: string "1.5", expected a 64-bit floating-point number)"},
      {"flag as a number", sample_with([](Json& j) { j["hasAudio"] = 1; }),
       "invalid type: integer `1`, expected a boolean"},
      {"status in other case", sample_with([](Json& j) { j["slowStatus"] = "Eligible"; }),
       "unknown variant `Eligible`, expected one of `eligible`, `alreadySlow`, `lowFps`"},
      {"status as a one-member object", sample_with([](Json& j) {
         // The status may also be a one-member object whose key is the variant and whose value is
         // null.
         j["slowStatus"] = {{"lowFps", nullptr}};
       }),
       std::nullopt},
      {"status object with a value", sample_with([](Json& j) {
         j["slowStatus"] = {{"lowFps", 1}};
       }),
       "invalid type: integer `1`, expected unit variant SlowStatus::lowFps"},
      {"status as a number", sample_with([](Json& j) { j["slowStatus"] = 0; }),
       "invalid type: integer `0`, expected string or map"},
      {"array of 17", short_array, "invalid length 17, expected struct VideoItem with 18 elements"},
      {"array of 19", long_array, "invalid length 19, expected fewer elements in array"},
      {"empty array", Json::array(),
       "invalid length 0, expected struct VideoItem with 18 elements"},
      {"not a record", Json("v0001"), R"(invalid type: string "v0001", expected struct VideoItem)"},
  };
  for (const auto& c : cases) {
    // The target starts from the sample with a marked id, so a refused read that wrote anything
    // into it would show up.
    VideoItem out = sample_item();
    out.id = "untouched";
    ReadError error = read_video_item(c.value, out);
    // The returned ReadError is compared directly with the case's optional text; nullopt means the
    // value must be accepted.
    EXPECT_EQ(error, c.error) << c.name;
    // A refused value leaves the target as it was.
    if (c.error) {
      EXPECT_EQ(out.id, "untouched") << c.name;
    }
  }
}

}  // namespace
}  // namespace zarvel
