// The page's commands run on the shell's command thread: a slow command leaves
// the window painting and answering, and the page's later commands wait for
// it, in order. And the real command table answers through the real bridge.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string_view>
#include <thread>

#include "app/app_state.h"
#include "app/commands/command_table.h"
#include "model/app_config.h"
#include "page_test_harness.h"
#include "shell/gtk/gtk_shell.h"
#include "support/test_support.h"

namespace zarvel::testing {
namespace {

using shell::CommandCall;

// Tests that commands run off the main loop, that a later command waits for the earlier one, and
// that the window keeps answering meanwhile.
TEST(ShellCommandThread, ASlowCommandLeavesTheWindowAnsweringAndTheNextCallWaits) {
  PageTest test;
  // The slow command holds until the page has answered a shell operation and
  // seen frames painted while it runs: the page then sets its title, which the
  // window hears on the main loop. Were commands run on the main loop, nothing
  // could release it; it gives up after the watchdog's time and answers so.
  struct Gate {
    // Set once when the title arrives; the slow command waits on it.
    std::promise<void> open;
    // Guards against a second matching title notification, because calling set_value twice on a
    // std::promise throws.
    bool opened = false;
  } gate;
  // Taken before the run starts, because a promise's future can be got only once.
  std::future<void> released = gate.open.get_future();
  std::atomic<bool> slow_done{false}, quick_saw_slow_done{false};
  // The test body's thread, which the slow command compares against to prove that it ran
  // elsewhere.
  std::thread::id main_thread = std::this_thread::get_id();
  // Starts true, so a slow command that never runs still fails the check that it ran off the main
  // thread.
  std::atomic<bool> on_main{true};
  test.on_start = [&gate](const shell::AppHandle& app) {
    g_signal_connect(shell::gtk_main_web_view(app), "notify::title",
                     G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                       auto* held = static_cast<Gate*>(data);
                       const char* title = webkit_web_view_get_title(view);
                       // A null title is possible before the page sets one. Only the exact text
                       // opens the gate, and only once.
                       if (held->opened || !title || std::string_view(title) != "frames seen")
                         return;
                       held->opened = true;
                       held->open.set_value();
                     }),
                     &gate);
  };
  test.thread_commands["slow"] = [&](CommandCall& call) {
    on_main = std::this_thread::get_id() == main_thread;
    // Bounded by the watchdog so the command thread cannot hang the run; a timeout answers with a
    // different text, which makes the order check fail visibly.
    bool freed =
        released.wait_for(std::chrono::seconds(test.watchdog_seconds)) == std::future_status::ready;
    slow_done = true;
    call.resolve(freed ? "slow" : "slow, never released");
  };
  test.thread_commands["quick"] = [&](CommandCall& call) {
    // Records whether the slow command had already finished, which shows that commands run one
    // after another.
    quick_saw_slow_done = slow_done.load();
    call.resolve("quick");
  };
  test.script = R"(
    const order = [];
    const slow = z.invoke('slow').then((v) => order.push(v));
    const quick = z.invoke('quick').then((v) => order.push(v));
    // While the slow command runs: a shell operation answers and frames paint.
    order.push(await z.window.title());
    let frames = 0;
    await new Promise((resolve) => {
      const tick = () => (++frames < 10 ? requestAnimationFrame(tick) : resolve());
      requestAnimationFrame(tick);
    });
    order.push('frames');
    document.title = 'frames seen';
    await Promise.all([slow, quick]);
    return { order };
  )";
  PageOutcome outcome = test.run();
  ASSERT_TRUE(outcome.finished) << outcome.error;
  ASSERT_EQ(outcome.error, "");
  // The window title answer comes first, then the painted frames, and only after that the two
  // commands in the order they were sent.
  EXPECT_EQ(outcome.result["order"], (Json{"Zarvel", "frames", "slow", "quick"}));
  EXPECT_FALSE(on_main);
  EXPECT_TRUE(quick_saw_slow_done);
}

TEST(ShellCommandThread, TheRealCommandTableAnswersEveryCommandThroughTheBridge) {
  TempDir clips, dest;
  make_clip(clips / "a.mp4");
  auto server = MediaServer::start();
  ASSERT_TRUE(server.ok());
  // One shared state for every handler; each lambda captures the pointer and the tools by value.
  auto state = std::make_shared<AppState>(std::move(*server));
  // The updater asks a loopback port where nothing listens, never the maker's server.
  CommandTools tools;
  tools.updater = app_updater_settings();
  tools.updater->endpoint = "https://127.0.0.1:1/zarvel/downloads/latest.json";
  PageTest test;
  for (std::string_view name : kCommandNames) {
    test.thread_commands[std::string(name)] = [state, tools](CommandCall& call) {
      // The program's handler, with the program's state.
      CommandCall own(call.name(), call.args(), call.take_responder(), call.app(), std::any(state));
      handle_command(own, tools);
    };
  }
  // settle turns each rejection into {err}, so a failing command is recorded instead of stopping
  // the script. The batch-done listener is registered before the batch starts so the event cannot
  // be missed. 'v0009' is not among the scanned ids, and open_folder gets no path, so both must
  // fail.
  test.script = R"(
    const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
    const clips = )" +
                json_text(Json(clips.path().string())) +
                R"(;
    const dest = )" +
                json_text(Json(dest.path().string())) +
                R"(;
    const out = {};
    const done = new Promise((resolve) => z.listen('batch-done', (e) => resolve(e.payload)));
    out.presets = await settle(z.invoke('get_presets'));
    out.version = await settle(z.invoke('app_version'));
    out.scan = await settle(z.invoke('scan_folder', { path: clips }));
    out.analysis = await settle(z.invoke('analyze_video', { id: 'v0001' }));
    out.preview = await settle(z.invoke('prepare_preview_proxy', { id: 'v0009' }));
    out.start = await settle(z.invoke('start_batch_export', { req: {
      destDir: dest, presetId: 'auto', intensity: 1, sharpness: 'precise', sizeMode: 'high',
      slowAll: false, videos: out.scan.ok } }));
    out.done = await done;
    out.cancel = await settle(z.invoke('cancel_batch_export'));
    out.folder = await settle(z.invoke('open_folder', {}));
    out.site = await settle(z.invoke('open_site', { url: 'http://example.com/' }));
    out.check = await settle(z.invoke('update_check'));
    out.install = await settle(z.invoke('update_install'));
    return out;
  )";
  PageOutcome outcome = test.run();
  ASSERT_TRUE(outcome.finished) << outcome.error;
  const Json& out = outcome.result;
  // The scan found one clip, so the batch exports exactly one.
  EXPECT_EQ(out["presets"]["ok"].size(), 8u);
  EXPECT_EQ(out["version"]["ok"], std::string(app_config().package.version));
  EXPECT_EQ(out["scan"]["ok"][0]["id"], "v0001");
  EXPECT_EQ(out["analysis"]["ok"]["videoId"], "v0001");
  EXPECT_EQ(out["preview"]["err"], "Vídeo não encontrado.");
  EXPECT_EQ(out["start"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(out["done"]["exportedCount"], 1);
  EXPECT_EQ(out["cancel"], (Json{{"ok", nullptr}}));
  // Built with the same helper the bridge uses for argument errors, so the text follows that
  // helper rather than a copy of it.
  EXPECT_EQ(out["folder"]["err"],
            shell::argument_error_text("open_folder", "path", "missing required key `path`"));
  EXPECT_EQ(out["site"]["err"], "Endereço não permitido.");
  EXPECT_EQ(
      out["check"]["err"],
      "Não consegui falar com o servidor de atualizações. Confira a internet e tente de novo.");
  // This test runs outside an installed copy, so installing an update must be refused with this
  // text.
  EXPECT_EQ(out["install"]["err"],
            "A atualização automática só funciona no Zarvel instalado (o aplicativo da pasta "
            "Aplicativos).");
}

}  // namespace
}  // namespace zarvel::testing
