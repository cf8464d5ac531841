#include <cstring>
#include <string>
#include <utility>

#include "common/text.h"
#include "shell/gtk/gtk_app.h"
#include "shell/page_bridge.h"

namespace zarvel::shell::gtk {
namespace {

// Events per evaluated script: keeps each script small while a burst drains.
constexpr std::size_t kEventsPerScript = 2000;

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

// The existing local folder that `typed` (a location field's text) names, read
// as GTK's field reads it, so that the decision below is about the folder GTK
// will take: "~" and "~/..." from the home folder, addresses ("file:///...")
// and absolute paths as they stand, any other text inside the folder the
// chooser shows. Empty when it names no existing local folder.
std::string existing_folder(GtkWidget* dialog, const std::string& typed) {
  if (typed.empty()) return {};
  const char* scheme = g_uri_peek_scheme(typed.c_str());
  const bool address = scheme != nullptr && typed.compare(std::strlen(scheme), 3, "://") == 0;
  GFile* file = nullptr;
  if (typed.front() == '~' || g_path_is_absolute(typed.c_str()) || address) {
    file = g_file_parse_name(typed.c_str());
  } else if (GFile* shown = gtk_file_chooser_get_current_folder_file(GTK_FILE_CHOOSER(dialog))) {
    file = g_file_resolve_relative_path(shown, typed.c_str());
    g_object_unref(shown);
  }
  gchar* path = file ? g_file_get_path(file) : nullptr;  // null for a remote address
  std::string folder = path && g_file_test(path, G_FILE_TEST_IS_DIR) ? path : "";
  g_free(path);
  if (file) g_object_unref(file);
  return folder;
}

// Return in the location field of GTK's own chooser. GTK appends its
// completion, selected, behind what was typed. When the typed text already
// names a folder, that completion is one of its sub-folders and is dropped,
// so that the typed folder is the one chosen. Otherwise it completes a
// partly typed name ("Mus" to "Music/"), which GTK takes as it is.
// The field appends the completion whenever the folder's listing arrives;
// on a busy machine that can be after Return, before GTK reads the field. So
// a typed folder is also kept (`typed_location`), and it is the answer when
// GTK's choice is a folder inside it.
gboolean on_chooser_key(GtkWidget* dialog, GdkEventKey* event, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  app->typed_location.clear();
  if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter &&
      event->keyval != GDK_KEY_ISO_Enter) {
    return FALSE;
  }
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
  if (!GTK_IS_ENTRY(focus) || gtk_entry_get_completion(GTK_ENTRY(focus)) == nullptr) return FALSE;
  const char* text = gtk_entry_get_text(GTK_ENTRY(focus));
  int start = 0, end = 0;
  GtkEditable* field = GTK_EDITABLE(focus);
  const bool completion_shown = gtk_editable_get_selection_bounds(field, &start, &end) &&
                                end == gtk_entry_get_text_length(GTK_ENTRY(focus));
  // Selection bounds count characters, not bytes.
  const std::string typed =
      completion_shown ? std::string(text, g_utf8_offset_to_pointer(text, start) - text) : text;
  std::string folder = existing_folder(dialog, typed);
  if (folder.empty()) return FALSE;  // GTK goes on with the field as it stands
  if (completion_shown) gtk_editable_delete_selection(field);
  app->typed_location = std::move(folder);
  return FALSE;  // GTK goes on with the key
}

// A click in the picker makes its answer the user's choice, not what was typed.
gboolean forget_typed_location(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkApp*>(data)->typed_location.clear();
  return FALSE;
}

// GTK's answer `chosen`, unless it is a folder inside the location typed
// before Return: then the typed location.
std::string typed_or_chosen(const std::string& typed, const char* chosen) {
  const std::string answer = chosen;
  if (typed.empty() || typed == "/" || answer.size() <= typed.size() + 1 ||
      answer.compare(0, typed.size(), typed) != 0 || answer[typed.size()] != '/') {
    return answer;
  }
  return typed;
}

// The native chooser shows GTK's own dialog where the desktop has no picker
// of its own: a window of the application's, transient for the main one.
void keep_typed_locations(GtkApp& app) {
  GtkWindow* parent = GTK_WINDOW(app.window);
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(window) || gtk_window_get_transient_for(window) != parent ||
        g_object_get_data(G_OBJECT(window), "zarvel-keys") != nullptr) {
      continue;
    }
    g_object_set_data(G_OBJECT(window), "zarvel-keys", window);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_chooser_key), &app);
    g_signal_connect(window, "button-press-event", G_CALLBACK(forget_typed_location), &app);
  }
  g_list_free(windows);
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
  // A folder to stand in: without one GTK opens on its "Recent" list, where a
  // typed location is not taken.
  const bool last_still_there =
      !app.last_folder.empty() && g_file_test(app.last_folder.c_str(), G_FILE_TEST_IS_DIR);
  gtk_file_chooser_set_current_folder(
      GTK_FILE_CHOOSER(dialog), last_still_there ? app.last_folder.c_str() : g_get_home_dir());
  struct Pending {
    GtkApp* app;
    Responder responder;
    bool directory;
    bool multiple;
  };
  app.typed_location.clear();
  auto* pending = new Pending{&app, std::move(responder), directory, multiple};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
        auto* waiting = static_cast<Pending*>(data);
        Json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
          if (names && !names->next && waiting->directory) {
            std::string folder =
                typed_or_chosen(waiting->app->typed_location, static_cast<char*>(names->data));
            g_free(names->data);
            names->data = g_strdup(folder.c_str());
          }
          if (names) {
            const char* first = static_cast<const char*>(names->data);
            gchar* folder = waiting->directory ? g_strdup(first) : g_path_get_dirname(first);
            waiting->app->last_folder = folder;
            g_free(folder);
          }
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
  keep_typed_locations(app);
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

}  // namespace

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

namespace {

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
    // On the shell's command thread: the main loop goes on painting while a
    // command runs. A call that cannot be queued is rejected as it goes away.
    auto box = std::make_shared<std::pair<PageMessage, Responder>>(std::move(*message),
                                                                   std::move(responder));
    app->commands->post([app, box, handle = handle_of(*app)] {
      deliver_command(app->handler, std::move(box->first), std::move(box->second), handle,
                      app->state);
    });
    return;
  }
  if (!operation_admitted(app->context.config.capability, name, origin)) {
    responder.reject(not_allowed_text(name));
    return;
  }
  run_operation(*app, *message, std::move(responder));
}

}  // namespace

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  app->press_button = event->button;
  app->press_x = event->x_root;
  app->press_y = event->y_root;
  app->press_time = event->time;
  return FALSE;  // the page still gets the press
}

}  // namespace zarvel::shell::gtk
