// The application's configuration, fixed at build time: identity and version,
// the one window, the web view's security settings, the permission grant for
// the page's calls to shell and plugin operations, and the updater's settings.
// There is no settings file, environment variable or option that changes it.
//
// The embedded front-end files and the window icon are generated at build time
// and joined to this record by the shell layer (shell/app_context.h).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zarvel {

struct PackageInfo {
  std::string_view product_name;  // also the package name and the window title
  std::string_view version;       // semantic version, the project's (CMakeLists.txt)
  std::string_view identifier;    // reverse-domain bundle identifier
  std::string_view description;
};

// A colour with 8-bit channels.
struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct WindowConfig {
  std::string_view name;              // "main": the permission grant applies to this name
  std::string_view title;             // shown by the system (switcher, window menu)
  std::string_view page;              // the embedded page the window opens
  int width = 0, height = 0;          // logical pixels
  int min_width = 0, min_height = 0;  // no maximum
  bool centered = false;
  bool show_title_text = true;  // false: the title bar draws no title text
  Rgba background;              // window and web view, before the page paints
};

struct SecurityConfig {
  std::string_view content_security_policy;  // empty: the shell adds none
  bool asset_protocol = false;               // serving local files by path
  bool isolation = false;                    // page isolated from the shell
  bool freeze_prototype = false;
};

// One capability of the permission grant: the operations it allows, for
// windows of the listed names, for local (embedded) pages only.
struct Capability {
  std::span<const std::string_view> windows;
  bool local_pages_only = true;
  std::span<const std::string_view> operations;  // "area|operation"
};

struct UpdaterConfig {
  std::span<const std::string_view> endpoints;  // HTTPS release manifest addresses
  std::string_view public_key;  // base64 of the minisign public key text (152 characters)
  std::string_view windows_install_mode;
  std::string_view ca_file;  // trusted roots for the endpoint; empty: the system's store
};

struct AppConfig {
  PackageInfo package;
  WindowConfig window;
  SecurityConfig security;
  bool inject_global_script = true;
  std::span<const std::string_view> packaging_icons;  // used only when packaging
  Capability capability;
  UpdaterConfig updater;
  // Addresses open_site may hand to the browser: each "https://" + a host of
  // the maker's web site + "/"; an address must begin with one of them.
  std::span<const std::string_view> allowed_site_prefixes;
};

// The compiled-in configuration. Never fails; callable from any thread.
const AppConfig& app_config();

}  // namespace zarvel
