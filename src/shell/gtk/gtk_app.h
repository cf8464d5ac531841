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
#include <thread>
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
  // The page's commands run here, one at a time, off the main loop.
  std::unique_ptr<CommandQueue> commands = std::make_unique<CommandQueue>();
  std::shared_ptr<ShellServices> services;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  // Reply values are built in a context of our own: the message's context
  // belongs to WebKit and may be gone when a later answer comes.
  JSCContext* js = nullptr;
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

// Runs `function` on the main loop: at once when called there, queued when
// called from another thread (which must never run it itself). False, and
// nothing run, once the application has ended. Any thread.
bool on_main_thread(Mailbox& mailbox, std::thread::id main_thread, GSourceFunc function,
                    gpointer data, GDestroyNotify destroy);

// Queues an event for the page; false once the application has ended. Any thread.
bool queue_event(const std::shared_ptr<Mailbox>& mailbox, GtkApp* app, std::string name,
                 std::string payload);

// The handler of the page's script messages (signal
// "script-message-with-reply-received").
gboolean on_page_message(WebKitUserContentManager* manager, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer app);

// Records the page's button presses, for starting a window drag.
gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer app);

}  // namespace zarvel::shell::gtk
