/*
 * Checks read_export_request, which fills an ExportRequest from JSON and returns nullopt on
 * success or an error text otherwise. A request is either an object with named fields or an array
 * of seven positional values, and each case pins the exact wording of its error. minimal_request
 * supplies the required fields, and each case edits a fresh copy of it.
 */
#include "export/export_request.h"

#include <gtest/gtest.h>

namespace zarvel {
namespace {

Json clip_json(const std::string& id) {
  VideoItem item;
  item.id = id;
  item.path = "/clips/" + id + ".mp4";
  item.file_name = id + ".mp4";
  // The entry is built through to_json of a VideoItem so it reads back, and the broken-video case
  // damages it by removing fps.
  return to_json(item);
}

// sizeMode and slowAll are left out so that their defaults are tested.
Json minimal_request() {
  Json req = Json::object();
  req["destDir"] = "/tmp/out";
  req["presetId"] = "dramatico";
  req["intensity"] = 0.75;
  req["sharpness"] = "soft";
  req["videos"] = Json::array({clip_json("v0001"), clip_json("v0002")});
  return req;
}

TEST(ReadExportRequest, DefaultsForSizeModeAndSlowAll) {
  ExportRequest req;
  ASSERT_EQ(read_export_request(minimal_request(), req), std::nullopt);
  EXPECT_EQ(req.dest_dir, "/tmp/out");
  EXPECT_EQ(req.preset_id, "dramatico");
  EXPECT_EQ(req.intensity, 0.75f);
  EXPECT_EQ(req.sharpness, SharpnessMode::kSoft);
  // With no sizeMode the mode is medium, and slowAll defaults to false.
  EXPECT_EQ(req.size_mode, FileSizeMode::kMedium);
  EXPECT_FALSE(req.slow_all);
  ASSERT_EQ(req.videos.size(), 2u);
  EXPECT_EQ(req.videos[1].id, "v0002");
}

TEST(ReadExportRequest, ObjectForms) {
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"object size mode",
       [](Json& r) {
         // A size mode may also be an object with a single key and a null value.
         r["sizeMode"] = Json{{"high", nullptr}};
       },
       nullptr},
      {"extra member",
       [](Json& r) {
         // Unknown members are ignored.
         r["comment"] = Json::array({1, 2});
       },
       nullptr},
      {"integer intensity", [](Json& r) { r["intensity"] = 1; }, nullptr},
      {"empty videos", [](Json& r) { r["videos"] = Json::array(); }, nullptr},
      {"capitalised size mode", [](Json& r) { r["sizeMode"] = "Medium"; },
       "unknown variant `Medium`, expected one of `light`, `medium`, `high`"},
      {"unknown size mode", [](Json& r) { r["sizeMode"] = "large"; },
       "unknown variant `large`, expected one of `light`, `medium`, `high`"},
      {"size mode object with a value",
       [](Json& r) {
         r["sizeMode"] = Json{{"high", 1}};
       },
       "invalid type: integer `1`, expected unit variant FileSizeMode::high"},
      {"size mode object with two members",
       [](Json& r) {
         // An object with two keys is rejected, even when both keys name valid modes.
         r["sizeMode"] = Json{{"high", nullptr}, {"light", nullptr}};
       },
       "invalid value: map, expected map with a single key"},
      {"string intensity", [](Json& r) { r["intensity"] = "1"; },
       "invalid type: string \"1\", expected a 32-bit floating-point number"},
      {"capitalised sharpness", [](Json& r) { r["sharpness"] = "Precise"; },
       "unknown variant `Precise`, expected one of `off`, `soft`, `precise`, `strong`"},
      {"numeric slowAll", [](Json& r) { r["slowAll"] = 1; },
       "invalid type: integer `1`, expected a boolean"},
      {"videos not a list", [](Json& r) { r["videos"] = Json::object(); },
       "invalid type: map, expected a sequence"},
      {"broken video", [](Json& r) { r["videos"][0].erase("fps"); }, "missing field `fps`"},
      {"no destDir", [](Json& r) { r.erase("destDir"); }, "missing field `destDir`"},
      {"no sharpness nor videos",
       [](Json& r) {
         // With both fields missing, the error names sharpness only.
         r.erase("videos");
         r.erase("sharpness");
       },
       "missing field `sharpness`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json req = minimal_request();
    c.edit(req);
    ExportRequest out;
    auto error = read_export_request(req, out);
    if (c.error == nullptr) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      EXPECT_EQ(error, std::optional<std::string>(c.error));
    }
  }
}

TEST(ReadExportRequest, ParsedTextCases) {
  ExportRequest out;
  auto duplicate =
      parse_json(R"({"destDir":"/d","presetId":"a","presetId":"b","intensity":1,"sharpness":"off",)"
                 R"("videos":[]})");
  ASSERT_TRUE(duplicate.ok());
  EXPECT_EQ(read_export_request(*duplicate, out),
            std::optional<std::string>("duplicate field `presetId`"));

  auto high = parse_json(
      R"({"videos":[],"sizeMode":{"high":null},"slowAll":true,"sharpness":{"precise":null},)"
      R"("intensity":1,"presetId":"x","destDir":"/d"})");
  ASSERT_TRUE(high.ok());
  ASSERT_EQ(read_export_request(*high, out), std::nullopt);
  EXPECT_EQ(out.size_mode, FileSizeMode::kHigh);
  EXPECT_EQ(out.sharpness, SharpnessMode::kPrecise);
  EXPECT_TRUE(out.slow_all);
  EXPECT_EQ(out.intensity, 1.0f);
}

TEST(ReadExportRequest, ArrayFormNeedsExactlySevenValues) {
  Json seven =
      Json::array({"/d", "auto", 0.5, "strong", "light", true, Json::array({clip_json("v0001")})});
  ExportRequest out;
  ASSERT_EQ(read_export_request(seven, out), std::nullopt);
  EXPECT_EQ(out.dest_dir, "/d");
  EXPECT_EQ(out.size_mode, FileSizeMode::kLight);
  EXPECT_TRUE(out.slow_all);
  EXPECT_EQ(out.sharpness, SharpnessMode::kStrong);
  ASSERT_EQ(out.videos.size(), 1u);

  Json six = seven;
  six.erase(6);
  // Too few and too many values give different wordings.
  EXPECT_EQ(read_export_request(six, out),
            std::optional<std::string>(
                "invalid length 6, expected struct ExportRequest with 7 elements"));
  Json eight = seven;
  eight.push_back(1);
  EXPECT_EQ(read_export_request(eight, out),
            std::optional<std::string>("invalid length 8, expected fewer elements in array"));
  EXPECT_EQ(
      read_export_request(Json("req"), out),
      std::optional<std::string>("invalid type: string \"req\", expected struct ExportRequest"));
}

}  // namespace
}  // namespace zarvel
