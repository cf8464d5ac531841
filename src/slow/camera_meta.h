// The camera metadata file some cameras write beside a clip ("<stem>M01.XML"),
// and the plain-text search that reads it. The file is never parsed as XML:
// only three attributes matter, and a text search cannot be led into entity
// expansion or external references.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvel {

// The text of the first opening tag of element `name`, from its "<" up to
// (not including) the next ">". An element whose name only begins with
// `name` (VideoFrameInfo for VideoFrame) is passed over. The result points
// into `text`.
std::optional<std::string_view> tag_of(std::string_view text, std::string_view name);

// The value of ` name="..."` in one tag's text; no blanks around "=", double
// quotes only. The result points into `tag`.
std::optional<std::string_view> attr(std::string_view tag, std::string_view name);

// A frame rate as cameras write it ("100p", " 59.94i "): present only when
// finite, greater than 0 and at most 1000.
std::optional<double> parse_fps(std::string_view value);

// The largest camera file read, in bytes; a larger one says nothing.
inline constexpr std::size_t kCameraFileMaxBytes = 262144;

// The text of the camera file beside `clip`: "<stem>M01.XML", else
// "<stem>M01.xml". Nothing when neither is a regular file, or when the one
// found is too large, unreadable, not UTF-8, has no "<NonRealTimeMeta" or
// declares a document type or an entity. Never reads more than
// kCameraFileMaxBytes + 1 bytes.
std::optional<std::string> read_camera_file(const std::filesystem::path& clip);

// What a camera file says about a clip probed at `fps`: the note for an
// already slowed clip, or nothing (not slow, or nothing usable).
std::optional<std::string> camera_slow_note(std::string_view text, double fps);

}  // namespace zarvel
