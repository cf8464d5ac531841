// The page's calls answered under load, in the real window: hundreds of calls
// at once beside a batch, a folder scan, analyses, preview copies and an
// update check, and answers that come only after the page sat idle for longer
// than WebKit keeps the script context its message replies use. The program
// must live through it, and every call must get its own answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "app/commands/command_table.h"
#include "model/app_config.h"
#include "page_test_harness.h"
#include "shell/gtk/gtk_shell.h"
#include "support/test_support.h"

namespace zarvel::testing {
namespace {

using shell::CommandCall;

// WebKit drops the script context it uses for message replies once that
// context has gone unused for 10 s (its own constant). The held answers wait
// for a silence of the page longer than that; a loaded machine only makes
// the silence longer.
constexpr gint64 kSilence = 12 * G_USEC_PER_SEC;

// Answers each call of `held` once the page has sent no message for
// kSilence: the page awaits the answer and sends nothing meanwhile.
class HeldUntilThePageSatIdle {
 public:
  // Main thread.
  void install() {
    signal_ =
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    hook_ =
        g_signal_add_emission_hook(signal_, 0, &HeldUntilThePageSatIdle::on_message, this, nullptr);
    last_message_ = g_get_monotonic_time();
    check_ = g_timeout_add(100, &HeldUntilThePageSatIdle::answer_if_idle, this);
  }
  // Main thread, once the application has ended.
  void remove() const {
    g_signal_remove_emission_hook(signal_, hook_);
    g_source_remove(check_);
  }

  // The command (any thread): answers {"key": key} later.
  void command(CommandCall& call) {
    std::lock_guard lock(mutex_);
    waiting_.emplace_back(call.args().value("key", -1), call.take_responder());
  }

 private:
  static gboolean on_message(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
    auto* self = static_cast<HeldUntilThePageSatIdle*>(data);
    std::lock_guard lock(self->mutex_);
    self->last_message_ = g_get_monotonic_time();
    return TRUE;
  }

  static gboolean answer_if_idle(gpointer data) {
    auto* self = static_cast<HeldUntilThePageSatIdle*>(data);
    std::lock_guard lock(self->mutex_);
    const gint64 silence = g_get_monotonic_time() - self->last_message_;
    if (self->waiting_.empty() || silence < kSilence) return G_SOURCE_CONTINUE;
    for (auto& [key, responder] : self->waiting_) {
      responder.resolve(Json{{"key", key}});
    }
    self->waiting_.clear();
    return G_SOURCE_CONTINUE;
  }

  guint signal_ = 0;
  gulong hook_ = 0;
  guint check_ = 0;
  std::mutex mutex_;
  gint64 last_message_ = 0;
  std::vector<std::pair<int, shell::Responder>> waiting_;
};

TEST(ShellAnswers, HundredsOfCallsBesideRealWorkAndALateAnswerAllComeBack) {
  constexpr int kRounds = 3;
  TempDir clips, dest, previews;
  make_clip(clips / "a.mp4");
  make_clip(clips / "b.mp4", {.source = "color=c=0x3050C0"});
  auto server = MediaServer::start();
  ASSERT_TRUE(server.ok());
  auto state = std::make_shared<AppState>(std::move(*server));
  CommandTools tools;
  tools.preview.temp_dir = previews.path();
  // The updater asks a loopback port where nothing listens.
  tools.updater = app_updater_settings();
  tools.updater->endpoint = "https://127.0.0.1:1/zarvel/downloads/latest.json";

  HeldUntilThePageSatIdle held;
  PageTest test;
  test.on_start = [&held](const shell::AppHandle&) { held.install(); };
  for (std::string_view name : kCommandNames) {
    test.thread_commands[std::string(name)] = [state, tools](CommandCall& call) {
      CommandCall own(call.name(), call.args(), call.take_responder(), call.app(), std::any(state));
      handle_command(own, tools);
    };
  }
  test.thread_commands["held"] = [&held](CommandCall& call) { held.command(call); };
  test.script = "const rounds = " + std::to_string(kRounds) +
                ", clips = " + json_text(Json(clips.path().string())) +
                ", dest = " + json_text(Json(dest.path().string())) + R"(;
    const version = await z.app.getVersion();
    const size = await z.window.innerSize();
    let batchDone;
    await z.listen('batch-done', (e) => batchDone(e.payload));
    const videos = await z.invoke('scan_folder', { path: clips });
    const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
    const wrong = [];
    const answered = {};
    // Each call's answer, checked against what it must be.
    const call = (kind, promise, check) => promise.then(
        (value) => check(value, true) ? (answered[kind] = (answered[kind] ?? 0) + 1)
                                      : wrong.push({ kind, value }),
        (error) => check(error, false) ? (answered[kind] = (answered[kind] ?? 0) + 1)
                                       : wrong.push({ kind, error: String(error) }));
    const dones = [];
    for (let round = 0; round < rounds; ++round) {
      const done = new Promise((resolve) => { batchDone = resolve; });
      const calls = [
        call('batch', z.invoke('start_batch_export', { req: {
          destDir: dest, presetId: 'auto', intensity: 1, sharpness: 'soft', sizeMode: 'light',
          slowAll: false, videos } }), (v, ok) => ok && v === null),
        call('scan', z.invoke('scan_folder', { path: clips }),
             (v, ok) => ok && same(v.map((x) => x.id), ['v0001', 'v0002'])),
        call('update', z.invoke('update_check'), (v, ok) => !ok && typeof v === 'string'),
        call('held', z.invoke('held', { key: round }), (v, ok) => ok && v.key === round),
      ];
      for (let i = 0; i < 200; ++i) {
        calls.push(call('version', z.app.getVersion(), (v, ok) => ok && v === version));
        calls.push(call('size', z.window.innerSize(), (v, ok) => ok && same(v, size)));
        calls.push(call('presets', z.invoke('get_presets'), (v, ok) => ok && v.length === 8));
      }
      for (const video of videos) {
        calls.push(call('analysis', z.invoke('analyze_video', { id: video.id }),
                        (v, ok) => ok && v.videoId === video.id));
        calls.push(call('preview', z.invoke('prepare_preview_proxy', { id: video.id }),
                        (v, ok) => ok && typeof v === 'string' && v.startsWith('http://127.0.0.1:')));
      }
      calls.push(call('unknown', z.invoke('no_such_command'),
                      (v, ok) => !ok && v.includes('no_such_command')));
      await Promise.all(calls);
      const payload = await done;
      dones.push({ exported: payload.exportedCount, failed: payload.failedCount });
    }
    return { answered, wrong: wrong.slice(0, 20), wrongCount: wrong.length, dones };)";
  PageOutcome outcome = test.run();
  held.remove();
  ASSERT_TRUE(outcome.finished) << outcome.error;
  ASSERT_EQ(outcome.error, "");
  const Json& r = outcome.result;
  EXPECT_EQ(r["wrongCount"], 0) << r["wrong"].dump();
  const std::pair<const char*, int> expected[] = {
      {"batch", kRounds},         {"scan", kRounds},          {"update", kRounds},
      {"held", kRounds},          {"version", 200 * kRounds}, {"size", 200 * kRounds},
      {"presets", 200 * kRounds}, {"analysis", 2 * kRounds},  {"preview", 2 * kRounds},
      {"unknown", kRounds}};
  EXPECT_EQ(r["answered"].size(), std::size(expected)) << r["answered"].dump();
  for (const auto& [kind, count] : expected) {
    EXPECT_EQ(r["answered"].value(kind, 0), count) << kind;
  }
  ASSERT_EQ(r["dones"].size(), static_cast<size_t>(kRounds));
  for (const Json& done : r["dones"]) {
    EXPECT_EQ(done, (Json{{"exported", 2}, {"failed", 0}}));
  }
}

}  // namespace
}  // namespace zarvel::testing
