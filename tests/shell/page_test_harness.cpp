/*
 * Runs the real shell on a test page and routes the page's commands to the test. test_context
 * merges the test page's files with the UI files. PageTest::run builds the application with the
 * dialog and updater plugins and arms a watchdog when setup runs. Its handler answers test_script
 * with the script and test_done with the outcome, and passes other names to `commands` on the main
 * loop or to `thread_commands` on the calling thread. After build_and_run returns, it waits until
 * no handler is still running, then removes the watchdog if it never fired.
 */
#include "page_test_harness.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "shell/frontend/generated.h"

namespace zarvel {
extern const EmbeddedFile kTestPageFiles[];
extern const std::size_t kTestPageFiles_count;
}  // namespace zarvel

namespace zarvel::testing {

AppContext test_context() {
  // The merged list is built once per process: the test page's files first, then the UI files.
  static const std::vector<EmbeddedFile> files = [] {
    std::vector<EmbeddedFile> all(kTestPageFiles, kTestPageFiles + kTestPageFiles_count);
    all.insert(all.end(), kUiFiles, kUiFiles + kUiFiles_count);
    return all;
  }();
  AppContext context = app_context();
  context.config.window.page = "test.html";
  context.frontend = files;
  return context;
}

void run_on_main_loop(const std::function<void()>& work) {
  struct Job {
    const std::function<void()>* work;
    std::promise<void> done;
  } job{&work, {}};
  std::future<void> done = job.done.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* waiting = static_cast<Job*>(data);
        (*waiting->work)();
        waiting->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  done.wait();
}

PageOutcome PageTest::run() {
  PageOutcome outcome;
  struct Watchdog {
    shell::AppHandle* app;
    bool* fired;
    guint source = 0;
  } watchdog{&app, &outcome.timed_out};
  shell::Builder builder;
  builder.plugin(shell::Plugin::dialog).plugin(shell::Plugin::updater);
  builder.manage(std::make_shared<int>(7));
  // Setup runs when the application is built, so the watchdog's time counts from then, not from
  // the call to run.
  builder.setup([&](const shell::AppHandle& handle) -> Result<void> {
    app = handle;
    // A page that never reports must not hang the suite.
    watchdog.source = g_timeout_add_seconds(
        watchdog_seconds,
        [](gpointer data) {
          auto* dog = static_cast<Watchdog*>(data);
          dog->source = 0;
          *dog->fired = true;
          dog->app->close();
          return G_SOURCE_REMOVE;
        },
        &watchdog);
    if (on_start) on_start(handle);
    return {};
  });
  // The window does not wait for a running command when it closes; the
  // test's commands use this frame, so run() waits for them itself.
  struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;
    int count = 0;
  } in_flight;
  builder.handler([&](shell::CommandCall& call) {
    {
      std::lock_guard lock(in_flight.mutex);
      ++in_flight.count;
    }
    // Leave's destructor decrements the count on every return path, including return false for an
    // unknown name, and wakes run once the count reaches zero.
    struct Leave {
      InFlight& flight;
      ~Leave() {
        std::lock_guard lock(flight.mutex);
        if (--flight.count == 0) flight.idle.notify_all();
      }
    } leave{in_flight};
    if (call.name() == "test_script") {
      call.resolve(script);
    } else if (call.name() == "test_done") {
      outcome.finished = true;
      outcome.result = call.args().value("result", Json());
      outcome.error = call.args().value("error", std::string());
      call.resolve(nullptr);
      if (!keep_open) call.app().close();
    } else if (auto it = commands.find(call.name()); it != commands.end()) {
      // The command thread blocks here until the GTK work is done, so `call` and `it` stay valid
      // inside the lambda.
      run_on_main_loop([&] { it->second(call); });
    } else if (auto own = thread_commands.find(call.name()); own != thread_commands.end()) {
      own->second(call);
    } else {
      return false;
    }
    return true;
  });
  Result<void> ran = std::move(builder).build_and_run(context);
  {
    std::unique_lock lock(in_flight.mutex);
    // This waits for handlers still running after the window closed, because they use this frame's
    // outcome and maps.
    in_flight.idle.wait(lock, [&] { return in_flight.count == 0; });
  }
  if (watchdog.source != 0) g_source_remove(watchdog.source);
  if (!ran) outcome.error = "build_and_run: " + ran.error();
  return outcome;
}

}  // namespace zarvel::testing
