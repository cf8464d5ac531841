// The WebKitGTK backend's inner state and the page bridge's GTK half,
// shared by the backend's files. Not for use outside src/shell/gtk.
//
// Thread: the main thread, except where a function says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <any>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "shell/app_context.h"
#include "shell/async_runtime.h"
#include "shell/command_queue.h"
#include "shell/page_deaths.h"
#include "shell/shell.h"

namespace zarvel::shell::gtk {

inline constexpr std::string_view kPageOrigin = "zarvel://localhost/";
inline constexpr const char* kMessageChannel = "zarvel";
inline constexpr std::size_t kRuntimeThreads = 4;

// One thing for the page: an event (`key` its name, `json` its payload) or
// the answer to a call (`json` the whole answer, with the call's id).
struct ToPage {
  bool answer = false;
  std::string key;
  std::string json;
};

// What every thread may touch: whether the application still runs, and the
// events and answers waiting for the main loop, in the order they came.
// Guarded by `mutex`.
struct Mailbox {
  std::mutex mutex;
  bool alive = true;
  std::deque<ToPage> waiting;
  bool flush_scheduled = false;
};

// The running application's main-thread state.
struct GtkApp {
  AppContext context;
  // Shared with the command thread: a running command may outlive the window.
  std::shared_ptr<const CommandHandler> handler;
  std::any state;
  bool dialog_plugin = false;
  std::string token;

  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::shared_ptr<AsyncRuntime> runtime = std::make_shared<AsyncRuntime>(kRuntimeThreads);
  // The page's commands run here, one at a time, off the main loop.
  std::unique_ptr<CommandQueue> commands = std::make_unique<CommandQueue>();
  std::shared_ptr<ShellServices> services;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  std::set<std::string> listened_events;
  // Recent deaths of the page's process, to give up on a page that keeps dying.
  PageDeaths page_deaths;
  // Where the folder picker opens next: the folder chosen last.
  std::string last_folder;
  // The existing folder typed into the open folder picker when Return was
  // pressed there (empty otherwise), to tell it from a sub-folder GTK appended
  // later.
  std::string typed_location;
  // The last button press on the page, for starting a window drag.
  guint press_button = 0;
  double press_x = 0, press_y = 0;
  guint32 press_time = 0;
};

inline AppHandle handle_of(GtkApp& app) {
  return AppHandle(app.services);
}

// Queues an event or an answer for the page; false once the application has
// ended. Any thread.
bool queue_for_page(const std::shared_ptr<Mailbox>& mailbox, GtkApp* app, ToPage item);

// The handler of the page's script messages (signal
// "script-message-with-reply-received").
gboolean on_page_message(WebKitUserContentManager* manager, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer app);

// Records the page's button presses, for starting a window drag.
gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer app);

}  // namespace zarvel::shell::gtk
