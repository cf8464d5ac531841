#include "shell/gtk/gtk_shell.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/text.h"
#include "shell/app_context.h"
#include "shell/async_runtime.h"
#include "shell/frontend/embedded_files.h"
#include "shell/frontend/generated.h"
#include "shell/page_bridge.h"

namespace zarvel::shell {
namespace {

constexpr const char* kScheme = "zarvel";
constexpr std::string_view kPageOrigin = "zarvel://localhost/";
constexpr const char* kMessageChannel = "zarvel";
constexpr std::size_t kRuntimeThreads = 4;
// Events per evaluated script: keeps each script small while a burst drains.
constexpr std::size_t kEventsPerScript = 2000;

// What every thread may touch: whether the application still runs, and the
// events waiting for the main loop. Guarded by `mutex`.
struct Mailbox {
  std::mutex mutex;
  bool alive = true;
  std::deque<std::pair<std::string, std::string>> events;
  bool flush_scheduled = false;
};

// The running application's main-thread state.
struct GtkApp {
  AppContext context;
  CommandHandler handler;
  std::any state;
  bool dialog_plugin = false;
  std::string token;
  std::thread::id main_thread;

  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::shared_ptr<AsyncRuntime> runtime = std::make_shared<AsyncRuntime>(kRuntimeThreads);
  std::shared_ptr<ShellServices> services;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  // Reply values are built in a context of our own: the message's context
  // belongs to WebKit and may be gone when a later answer comes.
  JSCContext* js = nullptr;
  std::set<std::string> listened_events;
  // The last button press on the page, for starting a window drag.
  guint press_button = 0;
  double press_x = 0, press_y = 0;
  guint32 press_time = 0;
};

AppHandle handle_of(GtkApp& app) {
  return AppHandle(app.services);
}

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

// ---- answers ----

// One page call's way back. Touched on the main thread only.
struct ReplyChannel {
  ReplyChannel(WebKitScriptMessageReply* message_reply, JSCContext* context)
      : reply(webkit_script_message_reply_ref(message_reply)),
        js(JSC_CONTEXT(g_object_ref(context))) {}
  WebKitScriptMessageReply* reply;
  JSCContext* js;  // the application's own context, for building reply values
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;
  ~ReplyChannel() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
};

struct PendingAnswer {
  std::shared_ptr<Mailbox> mailbox;
  std::unique_ptr<ReplyChannel> channel;
  std::string envelope;
};

gboolean deliver_answer(gpointer data) {
  auto* pending = static_cast<PendingAnswer*>(data);
  JSCValue* value = jsc_value_new_string(pending->channel->js, pending->envelope.c_str());
  webkit_script_message_reply_return_value(pending->channel->reply, value);
  g_object_unref(value);
  return G_SOURCE_REMOVE;
}

// Runs `function` on the main loop: at once when called there, queued when
// called from another thread (which must never run it itself). False, and
// nothing run, once the application has ended.
bool on_main_thread(Mailbox& mailbox, std::thread::id main_thread, GSourceFunc function,
                    gpointer data, GDestroyNotify destroy) {
  if (std::this_thread::get_id() == main_thread) {
    {
      std::lock_guard lock(mailbox.mutex);
      if (!mailbox.alive) return false;
    }
    function(data);
    if (destroy) destroy(data);
    return true;
  }
  // Queued under the lock, so that the tear-down cannot miss the source.
  std::lock_guard lock(mailbox.mutex);
  if (!mailbox.alive) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, function, data, destroy);
  return true;
}

AnswerSink answer_sink(GtkApp& app, WebKitScriptMessageReply* reply) {
  auto channel = std::make_shared<std::unique_ptr<ReplyChannel>>(
      std::make_unique<ReplyChannel>(reply, app.js));
  return [mailbox = app.mailbox, channel, main_thread = app.main_thread](Answer answer) {
    Json envelope =
        answer.ok() ? Json{{"ok", std::move(answer.value())}} : Json{{"err", answer.error()}};
    auto* pending = new PendingAnswer{mailbox, std::move(*channel), json_text(envelope)};
    if (!on_main_thread(*mailbox, main_thread, deliver_answer, pending,
                        [](gpointer p) { delete static_cast<PendingAnswer*>(p); })) {
      // The page is gone; WebKit objects must not be released off the main
      // thread, so the channel is left to the process's end.
      (void)pending->channel.release();
      delete pending;
    }
  };
}

// ---- events ----

gboolean flush_events(gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  if (app->view == nullptr) return G_SOURCE_REMOVE;
  std::deque<std::pair<std::string, std::string>> events;
  {
    std::lock_guard lock(app->mailbox->mutex);
    events.swap(app->mailbox->events);
    app->mailbox->flush_scheduled = false;
  }
  std::string script;
  std::size_t in_script = 0;
  auto send = [&] {
    if (in_script == 0) return;
    script += "]);";
    webkit_web_view_evaluate_javascript(app->view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    script.clear();
    in_script = 0;
  };
  for (auto& [name, payload] : events) {
    if (!app->listened_events.contains(name)) continue;
    script +=
        in_script == 0 ? "window.__ZARVEL_INTERNAL__&&window.__ZARVEL_INTERNAL__.deliver([" : ",";
    script += "[" + json_text(Json(name)) + "," + payload + "]";
    if (++in_script == kEventsPerScript) send();
  }
  send();
  return G_SOURCE_REMOVE;
}

bool queue_event(const std::shared_ptr<Mailbox>& mailbox, GtkApp* app, std::string name,
                 std::string payload) {
  std::lock_guard lock(mailbox->mutex);
  if (!mailbox->alive) return false;
  mailbox->events.emplace_back(std::move(name), std::move(payload));
  if (!mailbox->flush_scheduled) {
    mailbox->flush_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, flush_events, app, nullptr);
  }
  return true;
}

// ---- shell and plugin operations ----

Json window_size(GtkWindow* window, bool outer) {
  int width = 0, height = 0;
  if (outer) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width;
      height = frame.height;
    }
  } else {
    gtk_window_get_size(window, &width, &height);
  }
  return Json{{"width", width}, {"height", height}};
}

void open_dialog(GtkApp& app, const Json& args, Responder responder) {
  auto flag = [&](const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
  };
  bool directory = flag("directory");
  bool multiple = flag("multiple");
  auto title_it = args.find("title");
  std::string title = title_it != args.end() && title_it->is_string() ? title_it->get<std::string>()
                                                                      : std::string();
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(app.window),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  struct Pending {
    Responder responder;
    bool multiple;
  };
  auto* pending = new Pending{std::move(responder), multiple};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
        auto* waiting = static_cast<Pending*>(data);
        Json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
          Json paths = Json::array();
          for (GSList* item = names; item; item = item->next) {
            paths.push_back(path_text(static_cast<const char*>(item->data)));
          }
          g_slist_free_full(names, g_free);
          if (waiting->multiple) {
            answer = paths;
          } else if (!paths.empty()) {
            answer = paths[0];
          }
        }
        waiting->responder.resolve(std::move(answer));
        // Released once GTK has finished with the response.
        g_idle_add(
            [](gpointer finished) {
              g_object_unref(finished);
              return G_SOURCE_REMOVE;
            },
            native);
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Runs an admitted operation; answers it now or (the dialog) later.
void run_operation(GtkApp& app, const PageMessage& message, Responder responder) {
  const std::string& op = message.name;
  GtkWindow* window = GTK_WINDOW(app.window);
  const auto& package = app.context.config.package;
  if (op == "app|version") return responder.resolve(std::string(package.version));
  if (op == "app|name") return responder.resolve(std::string(package.product_name));
  if (op == "app|identifier") return responder.resolve(std::string(package.identifier));
  if (op == "event|listen" || op == "event|unlisten") {
    std::string event;
    const Json& value =
        message.args.is_object() && message.args.contains("event") ? message.args["event"] : Json();
    if (ReadError error = read_string(value, event)) {
      return responder.reject(argument_error_text(op, "event", *error));
    }
    if (op == "event|listen") {
      app.listened_events.insert(event);
    } else {
      app.listened_events.erase(event);
    }
    return responder.resolve(nullptr);
  }
  if (op == "dialog|open" && app.dialog_plugin)
    return open_dialog(app, message.args, std::move(responder));
  if (op == "window|start_dragging") {
    if (app.press_button != 0) {
      gtk_window_begin_move_drag(window, static_cast<gint>(app.press_button),
                                 static_cast<gint>(app.press_x), static_cast<gint>(app.press_y),
                                 app.press_time);
    }
    return responder.resolve(nullptr);
  }
  if (op == "window|toggle_maximize") {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return responder.resolve(nullptr);
  }
  if (op == "window|title") {
    const char* title = gtk_window_get_title(window);
    return responder.resolve(std::string(title ? title : ""));
  }
  if (op == "window|inner_size") return responder.resolve(window_size(window, false));
  if (op == "window|outer_size") return responder.resolve(window_size(window, true));
  if (op == "window|scale_factor") {
    return responder.resolve(gtk_widget_get_scale_factor(app.window));
  }
  if (op == "window|is_maximized") return responder.resolve(bool(gtk_window_is_maximized(window)));
  if (op == "window|is_focused") return responder.resolve(bool(gtk_window_is_active(window)));
  responder.reject("operation `" + op + "` is not available in this shell");
}

// ---- the page's messages ----

bool page_is_local(GtkApp& app) {
  if (app.view == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(app.view);
  return uri != nullptr && std::string_view(uri).starts_with(kPageOrigin);
}

void handle_page_message(GtkApp* app, JSCValue* value, WebKitScriptMessageReply* reply);

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  // Nothing may unwind into WebKit's C frames; a failed call is still answered
  // (its responder rejects as it goes away).
  try {
    handle_page_message(static_cast<GtkApp*>(data), value, reply);
  } catch (...) {
  }
  return TRUE;
}

void handle_page_message(GtkApp* app, JSCValue* value, WebKitScriptMessageReply* reply) {
  Result<PageMessage> message = fail("malformed message: not a string");
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = parse_page_message(text);
    g_free(text);
  }
  std::string name = message ? message->name : std::string("?");
  Responder responder(name, answer_sink(*app, reply));
  if (!message) {
    responder.reject(message.error());
    return;
  }
  // Only the embedded page, which alone received the token, gets anything.
  PageOrigin origin{app->context.config.window.name,
                    message->token == app->token && page_is_local(*app)};
  if (!origin.local) {
    responder.reject(not_allowed_text(name));
    return;
  }
  if (message->kind == PageMessage::Kind::command) {
    deliver_command(app->handler, std::move(*message), std::move(responder), handle_of(*app),
                    app->state);
    return;
  }
  if (!operation_admitted(app->context.config.capability, name, origin)) {
    responder.reject(not_allowed_text(name));
    return;
  }
  run_operation(*app, *message, std::move(responder));
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  app->press_button = event->button;
  app->press_x = event->x_root;
  app->press_y = event->y_root;
  app->press_time = event->time;
  return FALSE;  // the page still gets the press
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

void build_web_view(GtkApp& app) {
  app.web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(app.web_context, kScheme, serve_embedded, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  app.js = jsc_context_new();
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
  // A reload starts a page without listeners.
  g_signal_connect(app.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_STARTED) {
                       static_cast<GtkApp*>(data)->listened_events.clear();
                     }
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
    return queue_event(mailbox, raw, std::move(name), std::move(payload));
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
  services->native_window = &app;
  return services;
}

void tear_down(GtkApp& app) {
  {
    std::lock_guard lock(app.mailbox->mutex);
    app.mailbox->alive = false;
    app.mailbox->events.clear();
  }
  // Sources still queued for this application must not run after it.
  while (g_source_remove_by_user_data(&app)) {
  }
  app.runtime->shutdown();
  if (app.window) gtk_widget_destroy(app.window);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  g_clear_object(&app.content_manager);
  g_clear_object(&app.web_context);
  g_clear_object(&app.js);
}

std::string display_name() {
  const char* display = std::getenv("DISPLAY");
  return display && *display ? display : "(none set)";
}

}  // namespace

GtkWindow* gtk_main_window(const AppHandle& app) {
  auto* gtk_app = app.services() ? static_cast<GtkApp*>(app.services()->native_window) : nullptr;
  return gtk_app && gtk_app->window ? GTK_WINDOW(gtk_app->window) : nullptr;
}

WebKitWebView* gtk_main_web_view(const AppHandle& app) {
  auto* gtk_app = app.services() ? static_cast<GtkApp*>(app.services()->native_window) : nullptr;
  return gtk_app ? gtk_app->view : nullptr;
}

Result<void> Builder::build_and_run(const AppContext& context) && {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open display " + display_name());

  GtkApp app{.context = context, .handler = std::move(handler_), .state = std::move(state_)};
  app.dialog_plugin = std::find(plugins_.begin(), plugins_.end(), Plugin::dialog) != plugins_.end();
  app.token = make_page_token();
  app.main_thread = std::this_thread::get_id();
  app.services = make_services(app);

  build_web_view(app);
  // Start the page now: the web process starts while the window is built.
  webkit_web_view_load_uri(
      app.view, (std::string(kPageOrigin) + std::string(context.config.window.page)).c_str());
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
