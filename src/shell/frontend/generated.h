// Tables that embed_tool writes at build time (see src/shell/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/app_context.h"

namespace zarvel {

extern const EmbeddedFile kUiFiles[];
extern const std::size_t kUiFiles_count;
extern const std::uint8_t kWindowIconPixels[];
extern const std::string_view kPageBridgeScript;

}  // namespace zarvel
