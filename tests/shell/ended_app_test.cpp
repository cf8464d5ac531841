// A handle kept after the application has ended: every service fails or does
// nothing, and none reaches the backend's state, which is gone by then.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "page_test_harness.h"
#include "shell/gtk/gtk_shell.h"

namespace zarvel::testing {
namespace {

TEST(ShellEndedApp, AKeptHandleFailsEveryServiceWithoutTouchingTheBackend) {
  PageTest test;
  bool running_inside = false;
  test.on_start = [&](const shell::AppHandle& app) {
    running_inside = app.running() && shell::gtk_main_window(app) != nullptr;
  };
  test.script = "return 1;";
  PageOutcome outcome = test.run();
  ASSERT_TRUE(outcome.finished) << outcome.error;
  ASSERT_TRUE(running_inside);

  const shell::AppHandle kept = test.app;
  ASSERT_NE(kept.services(), nullptr);
  EXPECT_FALSE(kept.running());
  EXPECT_EQ(shell::gtk_main_window(kept), nullptr);
  EXPECT_EQ(shell::gtk_main_web_view(kept), nullptr);
  EXPECT_FALSE(kept.emit("ended", Json{{"n", 1}}));
  // Returns instead of replacing this process.
  EXPECT_FALSE(kept.restart());
  kept.close();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(kept.spawn([&] { ran = true; }));
  EXPECT_EQ(kept.package_version(), ZARVEL_VERSION);

  // The same from another thread.
  bool emitted = true, restarted = true;
  std::thread other([&] {
    emitted = static_cast<bool>(kept.emit("ended", Json{}));
    restarted = static_cast<bool>(kept.restart());
    kept.close();
  });
  other.join();
  EXPECT_FALSE(emitted);
  EXPECT_FALSE(restarted);
  EXPECT_FALSE(ran);

  // A handle that never belonged to an application.
  const shell::AppHandle none;
  EXPECT_FALSE(none.running());
  EXPECT_FALSE(none.emit("x", Json{}));
  EXPECT_FALSE(none.restart());
  EXPECT_EQ(shell::gtk_main_window(none), nullptr);
}

}  // namespace
}  // namespace zarvel::testing
