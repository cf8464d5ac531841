#include "model/app_config.h"

namespace zarvel {
namespace {

constexpr std::string_view kGrantedWindows[] = {"main"};

// The shell's default sets for its core operations, the dialog plugin's
// default set and the right to start dragging the window (the page's top bar).
// Nothing of the updater plugin: updates go through the program's own commands.
constexpr std::string_view kGrantedOperations[] = {
    // application information
    "app|name", "app|version", "app|identifier", "app|shell_version", "app|bundle_type",
    "app|supports_multiple_windows", "app|register_listener", "app|remove_listener",
    // events
    "event|emit", "event|emit_to", "event|listen", "event|unlisten",
    // images
    "image|new", "image|from_bytes", "image|from_path", "image|rgba", "image|size",
    // menus
    "menu|new", "menu|create_default", "menu|append", "menu|prepend", "menu|insert", "menu|remove",
    "menu|remove_at", "menu|get", "menu|items", "menu|text", "menu|is_checked", "menu|is_enabled",
    "menu|set_text", "menu|set_accelerator", "menu|set_icon", "menu|set_checked",
    "menu|set_enabled", "menu|popup", "menu|set_as_app_menu", "menu|set_as_window_menu",
    "menu|set_as_help_menu", "menu|set_as_windows_menu",
    // paths
    "path|resolve_directory", "path|resolve", "path|normalize", "path|join", "path|basename",
    "path|dirname", "path|extname", "path|is_absolute",
    // resources
    "resources|close",
    // tray
    "tray|new", "tray|get_by_id", "tray|remove_by_id", "tray|set_icon", "tray|set_icon_as_template",
    "tray|set_menu", "tray|set_title", "tray|set_tooltip", "tray|set_visible",
    "tray|set_temp_dir_path", "tray|set_show_menu_on_left_click",
    // web views
    "webview|get_all_webviews", "webview|webview_position", "webview|webview_size",
    "webview|internal_toggle_devtools",
    // windows: queries only, plus toggling maximise and starting a drag
    "window|get_all_windows", "window|title", "window|theme", "window|inner_position",
    "window|outer_position", "window|inner_size", "window|outer_size", "window|scale_factor",
    "window|cursor_position", "window|current_monitor", "window|primary_monitor",
    "window|available_monitors", "window|monitor_from_point", "window|is_focused",
    "window|is_visible", "window|is_enabled", "window|is_decorated", "window|is_resizable",
    "window|is_maximizable", "window|is_minimizable", "window|is_closable", "window|is_maximized",
    "window|is_minimized", "window|is_fullscreen", "window|is_always_on_top",
    "window|activity_name", "window|scene_identifier", "window|toggle_maximize",
    "window|start_dragging",
    // native dialogs
    "dialog|message", "dialog|open", "dialog|save"};

constexpr std::string_view kPackagingIcons[] = {"icons/32x32.png",      "icons/128x128.png",
                                                "icons/128x128@2x.png", "icons/icon.icns",
                                                "icons/icon.ico",       "icons/icon.png"};

constexpr std::string_view kUpdateEndpoints[] = {
    "https://downloads.quorindel.com/zarvel/downloads/latest.json"};

// The maker's web site (home and downloads); the trailing "/" ends the host.
constexpr std::string_view kAllowedSitePrefixes[] = {"https://quorindel.com/",
                                                     "https://downloads.quorindel.com/"};

// The release key's public half (minisign, two-line text form, base64). The
// secret half never enters the repository.
constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0JDNTZCMDExRjZENTJERgpSV1RmVW0wZkFX"
    "dkZlNWRuOGRFa3dtQlNEWnFJYlNIOVFOMjMzSEFXZFh6V1NEUWFCcy9NeE1vTgo=";

const AppConfig kConfig = {
    .package = {.product_name = "Zarvel",
                .version = ZARVEL_VERSION,  // project(... VERSION) in CMakeLists.txt
                .identifier = "com.quorindel.zarvel",
                .description = "Zarvel — Edição e exportação de vídeos em lote"},
    .window = {.name = "main",
               .title = "Zarvel",
               .page = "index.html",
               .width = 1240,
               .height = 800,
               .min_width = 980,
               .min_height = 660,
               .centered = true,
               .show_title_text = false,
               .background = {0x17, 0x17, 0x17, 0xff}},
    .security = {.content_security_policy = {},
                 .asset_protocol = false,
                 .isolation = false,
                 .freeze_prototype = false},
    .inject_global_script = true,
    .packaging_icons = kPackagingIcons,
    .capability = {.windows = kGrantedWindows,
                   .local_pages_only = true,
                   .operations = kGrantedOperations},
    .updater = {.endpoints = kUpdateEndpoints,
                .public_key = kUpdatePublicKey,
                .windows_install_mode = "passive",
                .ca_file = {}},
    .allowed_site_prefixes = kAllowedSitePrefixes,
};

}  // namespace

const AppConfig& app_config() {
  return kConfig;
}

}  // namespace zarvel
