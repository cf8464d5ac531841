// The WebKitGTK 4.1 + GTK 3 backend of the shell (shell/shell.h): it defines
// Builder::build_and_run. This header adds only what that backend's own
// tools and tests may ask of a running application.
//
// Thread: the main thread (the one that called build_and_run).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell.h"

namespace zarvel::shell {

// The application's one window, or null when `app` is not from this backend.
// Null once the application has ended.
GtkWindow* gtk_main_window(const AppHandle& app);

// Its web view (the window's content), or null.
WebKitWebView* gtk_main_web_view(const AppHandle& app);

}  // namespace zarvel::shell
