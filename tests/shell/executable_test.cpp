// The real zarvel executable: it opens its window and paints the page, ends
// cleanly when the window is closed, and fails with its fatal texts when it
// has no display or cannot start its media server.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.h"
#include "x11_window.h"

extern char** environ;

namespace zarvel::testing {
namespace {

// Waits for `pid` (see kGiveUp); its exit status, or -1 (then it is killed).
int wait_for_exit(pid_t pid) {
  int status = 0;
  if (wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; })) return status;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST(ZarvelExecutable, StartsPaintsAndEndsCleanlyWhenItsWindowIsClosed) {
  X11Connection x11;
  ASSERT_NE(x11.display(), nullptr) << "needs a display (Xvfb)";
  char* argv[] = {const_cast<char*>(ZARVEL_EXECUTABLE), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, ZARVEL_EXECUTABLE, nullptr, nullptr, argv, environ), 0);

  // Painted: the window shows the page's background and its orange mark. The
  // wait ends when it is, or when the program has ended without.
  Window window = 0;
  int status = 0;
  bool ended = false;
  bool painted = wait_until([&] {
                   if (window == 0) window = x11.find_window("Zarvel", pid);
                   if (window != 0 && x11.shows_colour(window, 0xff, 0x7a, 0x1a) &&
                       x11.shows_colour(window, 0x17, 0x17, 0x17))
                     return true;
                   ended = waitpid(pid, &status, WNOHANG) == pid;
                   return ended;
                 }) &&
                 !ended;
  ASSERT_FALSE(ended) << "ended before it painted, status " << status;
  if (!painted) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "never painted, window " << window;
  }

  if (window != 0) x11.request_close(window);
  status = wait_for_exit(pid);
  ASSERT_NE(status, -1) << "still running after its window was closed";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct FatalCase {
  const char* name;
  std::vector<std::string> wrapper;  // runs the executable in the failing setting
  const char* expected_prefix;
};

TEST(ZarvelExecutable, FatalStartUpErrorsGoToStandardErrorWithAFailureStatus) {
  const FatalCase cases[] = {
      {"no display",
       {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"},
       "Erro ao iniciar Zarvel: cannot open display"},
      // Before any window: the media server comes first.
      {"loopback bind refused",
       {"env", std::string("LD_PRELOAD=") + REFUSE_BIND_LIBRARY},
       "Falha ao iniciar servidor local de mídia: Falha ao iniciar servidor de prévia local: "
       "Permission denied"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> argv = {"timeout", "60"};
    argv.insert(argv.end(), c.wrapper.begin(), c.wrapper.end());
    argv.insert(argv.end(),
                {"sh", "-c", "exec \"$0\" 2>\"$1\"", ZARVEL_EXECUTABLE, (dir / "stderr").string()});
    int code = run_program(argv);
    std::string error = read_file(dir / "stderr");
    EXPECT_NE(code, 0) << c.name;
    EXPECT_TRUE(error.starts_with(c.expected_prefix)) << c.name << ": " << error;
    EXPECT_TRUE(error.ends_with("\n")) << c.name;
    EXPECT_EQ(error.find("CRITICAL"), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace
}  // namespace zarvel::testing
