#include "shell/gtk/gtk_shell.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/frontend/embedded_files.h"
#include "shell/frontend/generated.h"
#include "shell/gtk/gtk_app.h"
#include "shell/page_bridge.h"

namespace zarvel::shell {
namespace {

using gtk::GtkApp;
using gtk::handle_of;
using gtk::kMessageChannel;
using gtk::kPageOrigin;
using gtk::Mailbox;
using gtk::on_button_press;
using gtk::on_page_message;
using gtk::queue_for_page;
using gtk::ToPage;

constexpr const char* kScheme = "zarvel";

// ---- the embedded front end, served from memory ----

void serve_embedded(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/" + std::string(app->context.config.window.page);
  const EmbeddedFile* file = find_embedded(app->context.frontend, path);
  Result<std::string> bytes = file ? decompress_embedded(*file) : fail("not found: " + path);
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", bytes.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* held = new std::string(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  std::string type(file->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Headers too, so that the page's own requests (fetch) can read the type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// ---- building ----

GdkRGBA to_gdk(const Rgba& colour) {
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0,
                 colour.alpha / 255.0};
}

void style(GtkWidget* widget, const std::string& css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

std::string bridge_script(const std::string& token) {
  std::string script(kPageBridgeScript);
  const std::string marker = "@PAGE_TOKEN@";
  auto at = script.find(marker);
  if (at != std::string::npos) script.replace(at, marker.size(), token);
  return script;
}

std::string page_address(const GtkApp& app) {
  return std::string(kPageOrigin) + std::string(app.context.config.window.page);
}

// The window shows its own page and nothing else: a link dropped on it, a
// file dropped outside the page's own handlers or a script's `location = ...`
// would otherwise replace the application with another document.
gboolean keep_own_page(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && std::string_view(uri).starts_with(kPageOrigin)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Said when the page keeps dying: the window cannot show anything any more.
constexpr const char* kPageStoppedTitle = "A janela do Zarvel parou de funcionar";
constexpr const char* kPageStoppedText =
    "A página da janela parou de responder várias vezes e o Zarvel será fechado.";
// Added while an export runs: closing cancels it, and only its partial files go.
constexpr const char* kPageStoppedExportNote =
    "A exportação em andamento será cancelada; os vídeos já exportados continuam na pasta de "
    "destino.";

// Tells the user, modal on the window whose page is gone, then closes the
// window as the user would: the program goes out its usual way (a running batch is ended
// and its partial files removed) instead of running on unseen.
void give_up_on_page(GtkApp& app) {
  if (!app.window) return;
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(app.window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", kPageStoppedTitle);
  std::string text = kPageStoppedText;
  if (app.context.exporting && app.context.exporting()) {
    text += std::string(" ") + kPageStoppedExportNote;
  }
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Fechar", GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(dialog), kPageStoppedTitle);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  // Any answer closes, also the dialog's own close button or Escape.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer data) {
                     gtk_widget_destroy(GTK_WIDGET(self));
                     static_cast<GtkApp*>(data)->services->close_window();
                   }),
                   &app);
  gtk_widget_show(dialog);
}

// The page's process can die under it (a crash in the software GL driver, the
// memory limit) while the back end runs on: load the page again, unless it
// keeps dying (shell/page_deaths.h).
void reload_after_crash(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                        gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  // Its listeners died with it; the new page subscribes again.
  app->listened_events.clear();
  // Our own ending of the process (the tear-down) is no death of the page.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  if (reload_after_death(app->page_deaths, PageClock::now(), app->context.page_death_window)) {
    webkit_web_view_load_uri(view, page_address(*app).c_str());
  } else {
    give_up_on_page(*app);
  }
}

void build_web_view(GtkApp& app) {
  app.web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(app.web_context, kScheme, serve_embedded, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  app.content_manager = webkit_user_content_manager_new();
  if (app.context.config.inject_global_script) {
    const char* allow[] = {"zarvel://*/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        bridge_script(app.token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(app.content_manager, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect(app.content_manager,
                   (std::string("script-message-with-reply-received::") + kMessageChannel).c_str(),
                   G_CALLBACK(on_page_message), &app);
  webkit_user_content_manager_register_script_message_handler_with_reply(app.content_manager,
                                                                         kMessageChannel, nullptr);

  app.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context,
                                          "user-content-manager", app.content_manager, nullptr));
  GdkRGBA background = to_gdk(app.context.config.window.background);
  webkit_web_view_set_background_color(app.view, &background);
  g_signal_connect(app.view, "button-press-event", G_CALLBACK(on_button_press), &app);
  g_signal_connect(app.view, "decide-policy", G_CALLBACK(keep_own_page), nullptr);
  g_signal_connect(app.view, "web-process-terminated", G_CALLBACK(reload_after_crash), &app);
  // A new document starts without listeners. Only once it has replaced the
  // old one: a navigation that is cancelled (a 204 answer, a download) leaves
  // the old page, and its listeners, in place.
  g_signal_connect(app.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* owner = static_cast<GtkApp*>(data);
                     if (event == WEBKIT_LOAD_COMMITTED) owner->listened_events.clear();
                   }),
                   &app);
}

void build_window(GtkApp& app) {
  const WindowConfig& config = app.context.config.window;
  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(app.window);
  // Sizes are the page's (the content below the title bar), as on a system
  // whose title bar lies over the page. The minimum sits on the content too:
  // geometry hints would count GTK's own decorations in.
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_widget_set_size_request(GTK_WIDGET(app.view), config.min_width, config.min_height);
  if (config.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  char colour[8];
  std::snprintf(colour, sizeof colour, "#%02x%02x%02x", config.background.red,
                config.background.green, config.background.blue);
  style(app.window, std::string("window { background-color: ") + colour + "; }");
  if (!config.show_title_text) {
    // GTK has no title bar that lies over the page; the nearest is a header
    // bar of the page's colour that draws no title text, with the window's
    // buttons. The window keeps its title for the window switcher.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar),
                                    gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    style(bar, std::string("headerbar { background: ") + colour +
                   "; border: none; box-shadow: none; min-height: 30px; }");
    gtk_window_set_titlebar(window, bar);
  }
  gtk_window_set_title(window, std::string(config.title).c_str());

  if (app.context.window_icon.size() ==
      static_cast<std::size_t>(kWindowIconSize * kWindowIconSize * 4)) {
    GBytes* pixels =
        g_bytes_new_static(app.context.window_icon.data(), app.context.window_icon.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(
        pixels, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize, kWindowIconSize, kWindowIconSize * 4);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }

  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  g_signal_connect(app.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* owner = static_cast<GtkApp*>(data);
                     owner->window = nullptr;
                     owner->view = nullptr;
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   &app);
}

std::shared_ptr<ShellServices> make_services(GtkApp& app) {
  auto services = std::make_shared<ShellServices>();
  GtkApp* raw = &app;
  std::shared_ptr<Mailbox> mailbox = app.mailbox;
  services->emit = [mailbox, raw](std::string name, std::string payload) {
    return queue_for_page(mailbox, raw, ToPage{.key = std::move(name), .json = std::move(payload)});
  };
  // Always through the main loop, also from the main thread: the caller may be
  // inside one of the web view's own callbacks.
  services->close_window = [mailbox, raw] {
    std::lock_guard lock(mailbox->mutex);
    if (!mailbox->alive) return;
    g_idle_add(
        [](gpointer data) {
          auto* owner = static_cast<GtkApp*>(data);
          if (owner->window) gtk_widget_destroy(owner->window);
          return G_SOURCE_REMOVE;
        },
        raw);
  };
  services->package_version = std::string(app.context.config.package.version);
  services->runtime = app.runtime;
  services->backend = std::make_shared<BackendState>(&app);
  return services;
}

void tear_down(GtkApp& app) {
  // From here on handles kept by anyone find no application.
  app.services->backend->clear();
  {
    std::lock_guard lock(app.mailbox->mutex);
    app.mailbox->alive = false;
    app.mailbox->waiting.clear();
  }
  // Queued commands are dropped (nothing could receive their answers any
  // more). A running one is not waited for: closing the window ends the
  // program at once, also during a folder scan; what the command leaves
  // behind is the program's way out's to remove (app/commands/way_out.h).
  app.commands->shutdown();
  // Sources still queued for this application must not run after it.
  while (g_source_remove_by_user_data(&app)) {
  }
  // Not waited for: an update task still running is abandoned with the
  // window (it swaps nothing once the application has ended).
  app.runtime->shutdown();
  if (app.window) gtk_widget_destroy(app.window);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  g_clear_object(&app.content_manager);
  g_clear_object(&app.web_context);
}

std::string display_name() {
  const char* display = std::getenv("DISPLAY");
  return display && *display ? display : "(none set)";
}

}  // namespace

namespace {

// The running application behind `app`, or null (ended, or another backend's).
GtkApp* running_app(const AppHandle& app) {
  const ShellServices* services = app.services();
  return services && services->backend ? static_cast<GtkApp*>(services->backend->get()) : nullptr;
}

}  // namespace

GtkWindow* gtk_main_window(const AppHandle& app) {
  GtkApp* gtk_app = running_app(app);
  return gtk_app && gtk_app->window ? GTK_WINDOW(gtk_app->window) : nullptr;
}

WebKitWebView* gtk_main_web_view(const AppHandle& app) {
  GtkApp* gtk_app = running_app(app);
  return gtk_app ? gtk_app->view : nullptr;
}

Result<void> Builder::build_and_run(const AppContext& context) && {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open display " + display_name());

  GtkApp app{.context = context,
             .handler = std::make_shared<const CommandHandler>(std::move(handler_)),
             .state = std::move(state_)};
  app.dialog_plugin = std::find(plugins_.begin(), plugins_.end(), Plugin::dialog) != plugins_.end();
  app.token = make_page_token();
  app.services = make_services(app);

  build_web_view(app);
  // Start the page now: the web process starts while the window is built.
  webkit_web_view_load_uri(app.view, page_address(app).c_str());
  build_window(app);

  if (setup_) {
    Result<void> ready = setup_(handle_of(app));
    if (!ready) {
      tear_down(app);
      return fail(ready.error());
    }
  }
  gtk_widget_show_all(app.window);
  gtk_main();
  tear_down(app);
  return {};
}

}  // namespace zarvel::shell