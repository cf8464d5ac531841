// The compiled-in application context the shell builds the application from:
// the configuration, the embedded front-end files and the window icon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "model/app_config.h"
#include "shell/page_deaths.h"

namespace zarvel {

// One front-end file, stored as one brotli stream and decompressed when the
// web view asks for it.
struct EmbeddedFile {
  std::string_view path;          // "/index.html"
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;  // bytes once decompressed
};

inline constexpr int kWindowIconSize = 32;  // 32 x 32 pixels, RGBA, rows from the top

struct AppContext {
  AppConfig config;
  std::span<const EmbeddedFile> frontend;
  std::span<const std::uint8_t> window_icon;  // kWindowIconSize² × 4 bytes
  // More than kPageDeathsTolerated deaths of the page's process within this
  // span and the window gives up on its page (shell/page_deaths.h).
  shell::PageClock::duration page_death_window = std::chrono::minutes(1);
  // Whether an export is under way (any thread may ask), so that the message
  // of a window giving up on its page can say that closing cancels it. Unset:
  // never.
  std::function<bool()> exporting;
};

// The program's context: app_config() with the four files of ui/ and the icon.
// Defined by the build-time generated table (the executable links it).
AppContext app_context();

}  // namespace zarvel
