#include <cstring>
#include <string>
#include <utility>

#include "common/text.h"
#include "shell/gtk/gtk_app.h"
#include "shell/page_bridge.h"

namespace zarvel::shell::gtk {
namespace {

// Items per evaluated script: keeps each script small while a burst drains.
constexpr std::size_t kItemsPerScript = 2000;

// The way back for one call of the page: its answer goes by script, as the
// events do, keyed by the call's id. Nothing of WebKit is held meanwhile.
AnswerSink answer_sink(GtkApp& app, std::string call) {
  return [mailbox = app.mailbox, raw = &app, call = std::move(call)](Answer answer) {
    Json item = answer.ok() ? Json{{"i", call}, {"ok", std::move(answer.value())}}
                            : Json{{"i", call}, {"err", answer.error()}};
    // Once the application has ended, nobody waits for it.
    (void)queue_for_page(mailbox, raw, ToPage{.answer = true, .json = json_text(item)});
  };
}

gboolean flush_to_page(gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  if (app->view == nullptr) return G_SOURCE_REMOVE;
  std::deque<ToPage> items;
  {
    std::lock_guard lock(app->mailbox->mutex);
    items.swap(app->mailbox->waiting);
    app->mailbox->flush_scheduled = false;
  }
  std::string script;
  std::size_t in_script = 0;
  bool answers_in_script = false;
  auto send = [&] {
    if (in_script == 0) return;
    script += "]);";
    webkit_web_view_evaluate_javascript(app->view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    script.clear();
    in_script = 0;
    answers_in_script = false;
  };
  for (const ToPage& item : items) {
    if (!item.answer && !app->listened_events.contains(item.key)) continue;
    // Code awaiting an answer runs when the answer's script ends: an event
    // sent after the answer goes in the next script, so that such code has
    // not seen it yet.
    if (!item.answer && answers_in_script) send();
    script +=
        in_script == 0 ? "window.__ZARVEL_INTERNAL__&&window.__ZARVEL_INTERNAL__.deliver([" : ",";
    if (item.answer) {
      script += item.json;
      answers_in_script = true;
    } else {
      script += "[" + json_text(Json(item.key)) + "," + item.json + "]";
    }
    if (++in_script == kItemsPerScript) send();
  }
  send();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool queue_for_page(const std::shared_ptr<Mailbox>& mailbox, GtkApp* app, ToPage item) {
  std::lock_guard lock(mailbox->mutex);
  if (!mailbox->alive) return false;
  mailbox->waiting.push_back(std::move(item));
  if (!mailbox->flush_scheduled) {
    mailbox->flush_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, flush_to_page, app, nullptr);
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

// What the message is answered with at once: null when it was taken (its
// answer comes by script), or a refusal ({"err": text}).
Json handle_page_message(GtkApp* app, JSCValue* value);

// Replies to a message at once, with a value made in the message's own script
// context. WebKit reads the value with a context of its own that it drops once
// unused for a while: a value of another engine (a context of ours) corrupts
// its heap, and one kept for a later reply may outlive what it was made with.
void reply_now(JSCValue* message, WebKitScriptMessageReply* reply, const Json& envelope) {
  JSCContext* context = jsc_value_get_context(message);
  JSCValue* value = envelope.is_null() ? jsc_value_new_null(context)
                                       : jsc_value_new_string(context, json_text(envelope).c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

Json refusal(std::string text) {
  return Json{{"err", std::move(text)}};
}

}  // namespace

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  // Nothing may unwind into WebKit's C frames, and every message is replied
  // to: a call that failed on the way has its answer rejected by script as
  // its responder goes away, or the reply refuses it.
  Json envelope;
  try {
    envelope = handle_page_message(static_cast<GtkApp*>(data), value);
  } catch (const std::exception& error) {
    envelope = refusal(std::string("message not handled: ") + error.what());
  } catch (...) {
    envelope = refusal("message not handled");
  }
  reply_now(value, reply, envelope);
  return TRUE;
}

namespace {

Json handle_page_message(GtkApp* app, JSCValue* value) {
  Result<PageMessage> message = fail("malformed message: not a string");
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = parse_page_message(text);
    g_free(text);
  }
  if (!message) return refusal(message.error());
  const std::string name = message->name;
  // Only the embedded page, which alone received the token, gets anything.
  PageOrigin origin{app->context.config.window.name,
                    message->token == app->token && page_is_local(*app)};
  if (!origin.local) return refusal(not_allowed_text(name));
  if (message->call.empty()) return refusal("malformed message: no call id");
  Responder responder(name, answer_sink(*app, message->call));
  if (message->kind == PageMessage::Kind::command) {
    // On the shell's command thread: the main loop goes on painting while a
    // command runs. A call that cannot be queued is rejected as it goes away.
    // The call holds its own share of all it uses, not `app`: the window does
    // not wait for a running command when it closes.
    auto box = std::make_shared<std::pair<PageMessage, Responder>>(std::move(*message),
                                                                   std::move(responder));
    app->commands->post(
        [handler = app->handler, state = app->state, box, handle = handle_of(*app)] {
          deliver_command(*handler, std::move(box->first), std::move(box->second), handle, state);
        });
  } else if (!operation_admitted(app->context.config.capability, name, origin)) {
    responder.reject(not_allowed_text(name));
  } else {
    run_operation(*app, *message, std::move(responder));
  }
  return nullptr;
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
