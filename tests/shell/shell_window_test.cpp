// The shell end to end: a real WebKitGTK window under Xvfb, the injected
// script object, the command bridge, events, the embedded files and the
// permission grant.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cairo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "page_test_harness.h"
#include "shell/gtk/gtk_shell.h"
#include "support/test_support.h"

namespace zarvel::testing {
namespace {

using shell::CommandCall;

// settle(p): the page's view of one call, {ok: value} or {err: text}.
constexpr const char* kSettle =
    "const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err, type: typeof err }));\n";

TEST(ShellCommands, AnswersResultsErrorsAndTheShellsOwnTexts) {
  PageTest test;
  test.commands["echo"] = [](CommandCall& call) {
    auto text = call.arg<std::string>("text");
    if (!text) return;  // the shell has answered
    call.resolve(Json{{"echo", *text}, {"state", *call.state<int>()}});
  };
  test.commands["fail"] = [](CommandCall& call) { call.reject("Falhou de propósito."); };
  test.commands["count"] = [](CommandCall& call) {
    auto n = call.arg<std::uint32_t>("n");
    if (n) call.resolve(*n + 1);
  };
  test.commands["twice"] = [](CommandCall& call) {
    call.resolve("first");
    call.resolve("second");
  };
  test.commands["silent"] = [](CommandCall&) {};  // handled, never answered
  test.commands["later"] = [](CommandCall& call) {
    auto main_thread = std::this_thread::get_id();
    call.spawn([main_thread](shell::Responder responder, shell::AppHandle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      responder.resolve(std::this_thread::get_id() != main_thread ? "worker" : "main");
    });
  };
  test.script = std::string(kSettle) + R"(
    return [
      await settle(z.invoke('echo', { text: 'olá' })),
      await settle(z.invoke('fail')),
      await settle(z.invoke('Echo', { text: 'x' })),
      await settle(z.invoke('echo ', { text: 'x' })),
      await settle(z.invoke('nothing_here')),
      await settle(z.invoke('echo', {})),
      await settle(z.invoke('echo', { text: 5 })),
      await settle(z.invoke('count', { n: -1 })),
      await settle(z.invoke('count', { n: 41 })),
      await settle(z.invoke('twice')),
      await settle(z.invoke('silent')),
      await settle(z.invoke('later')),
      // Arguments JSON cannot carry: still a promise, rejected with a text.
      await settle(z.invoke('echo', { text: 1n })),
    ];)";
  PageOutcome outcome = test.run();
  ASSERT_TRUE(outcome.finished) << outcome.error;
  ASSERT_EQ(outcome.error, "");
  auto error = [](const std::string& text) { return Json{{"err", text}, {"type", "string"}}; };
  Json expected = Json::array({
      Json{{"ok", Json{{"echo", "olá"}, {"state", 7}}}},
      error("Falhou de propósito."),
      error(shell::unknown_command_text("Echo")),
      error(shell::unknown_command_text("echo ")),
      error(shell::unknown_command_text("nothing_here")),
      error(shell::argument_error_text("echo", "text", "missing required key `text`")),
      error(shell::argument_error_text("echo", "text",
                                       "invalid type: integer `5`, expected a string")),
      error(shell::argument_error_text(
          "count", "n", "invalid value: integer `-1`, expected an unsigned 32-bit integer")),
      Json{{"ok", 42}},
      Json{{"ok", "first"}},
      error(shell::missing_answer_text("silent")),
      Json{{"ok", "worker"}},
  });
  ASSERT_EQ(outcome.result.size(), expected.size() + 1) << outcome.result.dump();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(outcome.result[i], expected[i]) << "call " << i;
  }
  const Json& unsendable = outcome.result.back();
  EXPECT_EQ(unsendable.value("type", ""), "string") << unsendable.dump();
  EXPECT_NE(unsendable.value("err", ""), "") << unsendable.dump();
}

TEST(ShellEvents, EventsFromSeveralThreadsAllArriveInOrderPerThread) {
  constexpr int kThreads = 4, kPerThread = 500;
  PageTest test;
  test.commands["start_ticks"] = [](CommandCall& call) {
    shell::AppHandle app = call.app();
    std::thread([app] {
      // Nobody listens to this one: dropped, not an error.
      (void)app.emit("unheard", Json{{"x", 1}});
      std::vector<std::thread> emitters;
      for (int t = 0; t < kThreads; ++t) {
        emitters.emplace_back([app, t] {
          for (int seq = 0; seq < kPerThread; ++seq) {
            EXPECT_TRUE(app.emit("tick", Json{{"thread", t}, {"seq", seq}}).ok());
          }
        });
      }
      for (auto& emitter : emitters) emitter.join();
    }).detach();
    call.resolve(nullptr);
  };
  test.script = "const total = " + std::to_string(kThreads * kPerThread) + R"(;
    const seen = {};
    let count = 0, done;
    const all = new Promise((resolve) => { done = resolve; });
    const stop = await z.listen('tick', (event) => {
      (seen[event.payload.thread] ??= []).push(event.payload.seq);
      if (++count === total) done();
    });
    await z.invoke('start_ticks');
    await all;
    stop();
    return seen;)";
  PageOutcome outcome = test.run();
  ASSERT_TRUE(outcome.finished) << outcome.error;
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.result.size(), static_cast<size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const Json& sequence = outcome.result[std::to_string(t)];
    ASSERT_EQ(sequence.size(), static_cast<size_t>(kPerThread)) << "thread " << t;
    for (int seq = 0; seq < kPerThread; ++seq) {
      ASSERT_EQ(sequence[seq], seq) << "thread " << t << " out of order";
    }
  }
  // Once the application has ended, emitting fails (and callers ignore it).
  EXPECT_FALSE(test.app.emit("tick", nullptr).ok());
}

// A command's answer and its events share one way to the page: the events it
// sent before answering are all there when the awaiting code runs, and none
// of those it sent after.
TEST(ShellEvents, AnAnswerComesAfterTheEventsSentBeforeItAndBeforeThoseAfter) {
  constexpr int kEach = 300, kRounds = 20;
  PageTest test;
  test.thread_commands["burst"] = [](CommandCall& call) {
    const int round = call.args().value("round", -1);
    shell::AppHandle app = call.app();
    for (int i = 0; i < kEach; ++i)
      (void)app.emit("tick", Json{{"round", round}, {"before", true}});
    call.resolve(round);
    for (int i = 0; i < kEach; ++i)
      (void)app.emit("tick", Json{{"round", round}, {"before", false}});
  };
  test.script = "const each = " + std::to_string(kEach) + ", rounds = " + std::to_string(kRounds) +
                R"(;
    const seen = [];
    let last;
    await z.listen('tick', (e) => {
      seen.push(e.payload);
      if (seen.length === 2 * each * rounds) last();
    });
    const all = new Promise((resolve) => { last = resolve; });
    const atAnswer = [];
    for (let round = 0; round < rounds; ++round) {
      await z.invoke('burst', { round }).then(() => {
        const mine = seen.filter((t) => t.round === round);
        atAnswer.push({ before: mine.filter((t) => t.before).length,
                        after: mine.filter((t) => !t.before).length });
      });
    }
    await all;
    return atAnswer;)";
  PageOutcome outcome = test.run();
  ASSERT_TRUE(outcome.finished) << outcome.error;
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.result.size(), static_cast<size_t>(kRounds));
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(outcome.result[round], (Json{{"before", kEach}, {"after", 0}})) << "round " << round;
  }
}

// What the window decided for each address it was asked to navigate to. An
// emission hook sees every request; a handler connected after the shell's own
// runs only for those the shell let through. Main thread only.
struct NavigationWatch {
  static inline std::set<std::string> asked, let_through;
  static inline gulong hook = 0;

  static std::string uri_of(WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  }
  // Call from PageTest::on_start.
  static void install(const shell::AppHandle& app) {
    asked.clear();
    let_through.clear();
    WebKitWebView* view = shell::gtk_main_web_view(app);
    hook = g_signal_add_emission_hook(
        g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
        [](GSignalInvocationHint*, guint, const GValue* values, gpointer) -> gboolean {
          if (g_value_get_enum(&values[2]) == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            asked.insert(uri_of(WEBKIT_POLICY_DECISION(g_value_get_object(&values[1]))));
          }
          return TRUE;
        },
        nullptr, nullptr);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) -> gboolean {
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                         let_through.insert(uri_of(decision));
                       }
                       return FALSE;
                     }),
                     nullptr);
  }
  static void remove() {
    g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), hook);
  }
  // "pending", "refused" or "allowed".
  static std::string decision(const std::string& uri) {
    if (!asked.contains(uri)) return "pending";
    return let_through.contains(uri) ? "allowed" : "refused";
  }
};

// A web site to be sent to: answers any request with a page of its own.
struct WebSite {
  UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::string origin;
  std::thread server;

  WebSite() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener.get(), 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    origin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    server = std::thread([this] {
      for (;;) {
        UniqueFd connection(::accept(listener.get(), nullptr, nullptr));
        if (connection.get() < 0) return;  // shut down
        char request[4096];
        (void)::read(connection.get(), request, sizeof request);
        const std::string page = "<!DOCTYPE html><title>elsewhere</title><p>another site";
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
            std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
        (void)::write(connection.get(), answer.data(), answer.size());
      }
    });
  }
  ~WebSite() {
    ::shutdown(listener.get(), SHUT_RDWR);
    server.join();
  }
};

// Whatever tries to take the window elsewhere (a script, a link), the page
// stays, keeps its subscriptions and goes on answering.
TEST(ShellPage, TheWindowNeverLeavesItsPage) {
  WebSite site;
  PageTest test;
  test.on_start = NavigationWatch::install;
  test.commands["site"] = [&](CommandCall& call) { call.resolve(site.origin + "/"); };
  test.commands["decision"] = [](CommandCall& call) {
    call.resolve(NavigationWatch::decision(call.args().value("uri", "")));
  };
  test.commands["emit"] = [](CommandCall& call) {
    (void)call.app().emit("after", Json{{"still", "here"}});
    call.resolve(nullptr);
  };
  test.script = R"(
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const site = await z.invoke('site');
    let arrived;
    const event = new Promise((resolve) => { arrived = resolve; });
    await z.listen('after', (e) => arrived(e.payload));
    const attempts = [
      ['script', site + 'script', (to) => { location.href = to; }],
      ['link', site + 'link', (to) => {
        const a = document.createElement('a');
        a.href = to;
        document.body.append(a);
        a.click();
      }],
      ['blank page', 'about:blank', (to) => { location.assign(to); }],
      ['data address', 'data:text/html,<p>x', (to) => { location.replace(to); }],
    ];
    const decisions = {};
    for (const [name, to, go] of attempts) {
      go(to);
      let decision;
      while ((decision = await z.invoke('decision', { uri: to })) === 'pending') await sleep(20);
      decisions[name] = decision;
    }
    await z.invoke('emit');
    return { decisions, event: await event, href: location.href };)";
  PageOutcome outcome = test.run();
  NavigationWatch::remove();
  ASSERT_TRUE(outcome.finished) << "the page went away: " << outcome.error;
  ASSERT_EQ(outcome.error, "");
  const Json& r = outcome.result;
  for (const char* way : {"script", "link", "blank page", "data address"}) {
    EXPECT_EQ(r["decisions"].value(way, ""), "refused") << way;
  }
  EXPECT_EQ(r["event"], (Json{{"still", "here"}}));
  EXPECT_EQ(r["href"], "zarvel://localhost/test.html");
}

// The page's web processes: children of this process.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = read_file(entry.path() / "stat");
    } catch (...) {
      continue;  // ended meanwhile
    }
    // "pid (comm) state ppid ..."; comm is cut to 15 characters.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    const pid_t parent = std::atoi(stat.c_str() + close + 4);
    if (parent == ::getpid() && comm.starts_with("WebKitWebProc")) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// The page's process dies (a crash, or killed): the window loads the page
// again, and the new page has the bridge, its commands and its events.
TEST(ShellPage, ACrashedPageIsLoadedAgainAndAnswers) {
  PageTest test;
  int loads = 0;
  std::vector<int> killed;
  // Calls of the dead pages still unanswered when their process died. Their
  // answers come while the last page waits for a call that each page made
  // in the same place: they go nowhere, and that call gets its own answer.
  std::vector<shell::Responder> held;
  test.commands["hold"] = [&](CommandCall& call) { held.push_back(call.take_responder()); };
  test.commands["own"] = [&](CommandCall& call) {
    for (auto& responder : held) responder.resolve("too late");
    held.clear();
    call.resolve("own");
  };
  test.commands["load"] = [&](CommandCall& call) { call.resolve(++loads); };
  test.commands["kill_page"] = [&](CommandCall& call) {
    const int signal = call.args().value("signal", SIGKILL);
    std::vector<pid_t> pages = web_processes();
    for (pid_t page : pages) ::kill(page, signal);
    killed.push_back(static_cast<int>(pages.size()));
    call.resolve(nullptr);
  };
  test.commands["emit"] = [](CommandCall& call) {
    (void)call.app().emit("after", Json{{"still", "here"}});
    call.resolve(nullptr);
  };
  test.script = "const signals = [" + std::to_string(SIGABRT) + ", " + std::to_string(SIGKILL) +
                R"(];
    const load = await z.invoke('load');
    if (load <= signals.length) {
      z.invoke('hold');
      await z.invoke('kill_page', { signal: signals[load - 1] });
      await new Promise(() => {});  // this page ends here
    }
    const own = await z.invoke('own');
    let arrived;
    const event = new Promise((resolve) => { arrived = resolve; });
    await z.listen('after', (e) => arrived(e.payload));
    await z.invoke('emit');
    return { load, own, event: await event, href: location.href };)";
  PageOutcome outcome = test.run();
  ASSERT_TRUE(outcome.finished) << "the page never came back: " << outcome.error;
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.result["load"], 3);
  EXPECT_EQ(outcome.result["own"], "own");
  EXPECT_EQ(outcome.result["event"], (Json{{"still", "here"}}));
  EXPECT_EQ(outcome.result["href"], "zarvel://localhost/test.html");
  ASSERT_EQ(killed.size(), 2u);
  EXPECT_TRUE(killed[0] > 0 && killed[1] > 0) << "no page process found to end";
}

// A page whose process is killed at `kill_at` of each of its loads (of the
// first `kills` loads; of all when negative), and the message dialogs the
// window shows, looked at once shown and then answered with their button.
struct DyingPage {
  WebKitLoadEvent kill_at = WEBKIT_LOAD_COMMITTED;
  int kills = -1;
  // Main thread only.
  int loads = 0;   // loads that reached kill_at
  int deaths = 0;  // deaths of the page's process (not by the shell's own hand)
  std::vector<Json> dialogs;
  GtkWindow* window = nullptr;
  gulong hook = 0;

  // Call from PageTest::on_start.
  void install(const shell::AppHandle& app) {
    window = shell::gtk_main_window(app);
    WebKitWebView* view = shell::gtk_main_web_view(app);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       auto* self = static_cast<DyingPage*>(data);
                       if (event != self->kill_at) return;
                       if (self->kills >= 0 && self->loads >= self->kills) return;
                       ++self->loads;
                       for (pid_t page : web_processes()) ::kill(page, SIGKILL);
                     }),
                     this);
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
          if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
            ++static_cast<DyingPage*>(data)->deaths;
          }
        }),
        this);
    hook = g_signal_add_emission_hook(
        g_signal_lookup("map", GTK_TYPE_WIDGET), 0,
        [](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
          GObject* widget = G_OBJECT(g_value_get_object(&values[0]));
          if (!GTK_IS_MESSAGE_DIALOG(widget)) return TRUE;
          // Looked at once whatever showed it has run its course.
          using Shown = std::pair<DyingPage*, GtkMessageDialog*>;
          g_idle_add(
              [](gpointer shown) {
                std::unique_ptr<Shown> taken(static_cast<Shown*>(shown));
                taken->first->answer(taken->second);
                g_object_unref(taken->second);
                return G_SOURCE_REMOVE;
              },
              new Shown(static_cast<DyingPage*>(data), GTK_MESSAGE_DIALOG(g_object_ref(widget))));
          return TRUE;
        },
        this, nullptr);
  }
  void remove() const {
    g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), hook);
  }

  void answer(GtkMessageDialog* dialog) {
    gchar *text = nullptr, *secondary = nullptr;
    g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    GtkWindow* shown = GTK_WINDOW(dialog);
    const gchar* title = gtk_window_get_title(shown);
    dialogs.push_back(Json{{"title", title ? title : ""},
                           {"text", text ? text : ""},
                           {"secondary", secondary ? secondary : ""},
                           {"button", button ? gtk_button_get_label(GTK_BUTTON(button)) : ""},
                           {"modalOnTheWindow", gtk_window_get_modal(shown) &&
                                                    gtk_window_get_transient_for(shown) == window},
                           {"afterDeaths", deaths}});
    g_free(text);
    g_free(secondary);
    if (button) gtk_button_clicked(GTK_BUTTON(button));
  }
};

// A page that keeps dying, before its load finishes or soon after: after the
// fourth death the window tells the user, and closes once answered. While an
// export runs the message also says what closing does to it. Deaths count
// over a day here: a slow start of the page's process on a loaded machine
// must not spread them beyond the window.
void expect_given_up(WebKitLoadEvent kill_at, bool exporting) {
  DyingPage page;
  page.kill_at = kill_at;
  PageTest test;
  test.context.page_death_window = std::chrono::hours(24);
  test.context.exporting = [exporting] { return exporting; };
  test.on_start = [&](const shell::AppHandle& app) { page.install(app); };
  test.script = "await new Promise(() => {});";  // never reports
  PageOutcome outcome = test.run();
  page.remove();
  EXPECT_FALSE(outcome.timed_out) << "the window stayed after " << page.loads << " loads and "
                                  << page.deaths << " deaths";
  ASSERT_EQ(page.dialogs.size(), 1u) << page.loads << " loads, " << page.deaths << " deaths";
  std::string secondary =
      "A página da janela parou de responder várias vezes e o Zarvel será fechado.";
  if (exporting) {
    secondary +=
        " A exportação em andamento será cancelada; os vídeos já exportados continuam na pasta "
        "de destino.";
  }
  EXPECT_EQ(page.dialogs[0], (Json{{"title", "A janela do Zarvel parou de funcionar"},
                                   {"text", "A janela do Zarvel parou de funcionar"},
                                   {"secondary", secondary},
                                   {"button", "Fechar"},
                                   {"modalOnTheWindow", true},
                                   {"afterDeaths", 4}}));
  EXPECT_EQ(page.loads, 4);
  EXPECT_EQ(page.deaths, 4);
}

TEST(ShellPage, APageKilledAsEachLoadStartsIsGivenUpWithAMessage) {
  expect_given_up(WEBKIT_LOAD_COMMITTED, false);
}

TEST(ShellPage, APageKilledAsEachLoadFinishesIsGivenUpWithAMessage) {
  expect_given_up(WEBKIT_LOAD_FINISHED, false);
}

TEST(ShellPage, APageGivenUpDuringAnExportSaysThatTheExportWillBeCancelled) {
  expect_given_up(WEBKIT_LOAD_COMMITTED, true);
}

// Deaths further apart than the window do not add up: with a window of
// nothing, a page killed five times in a row still comes back and answers.
TEST(ShellPage, DeathsOutsideTheWindowDoNotAddUp) {
  DyingPage page;
  page.kills = 5;
  PageTest test;
  test.context.page_death_window = shell::PageClock::duration::zero();
  test.on_start = [&](const shell::AppHandle& app) { page.install(app); };
  test.script = "return location.href;";
  PageOutcome outcome = test.run();
  page.remove();
  ASSERT_TRUE(outcome.finished) << "the page never came back: " << page.loads << " loads, "
                                << page.deaths << " deaths";
  EXPECT_EQ(outcome.result, "zarvel://localhost/test.html");
  EXPECT_EQ(page.deaths, 5);
  EXPECT_TRUE(page.dialogs.empty()) << page.dialogs.size();
}

TEST(ShellFrontEnd, EmbeddedFilesComeBackByteIdenticalWithTheirTypes) {
  PageTest test;
  test.script = R"(
    const out = {};
    for (const path of ['/index.html', '/style.css', '/gl-player.js', '/app.js', '/missing.js']) {
      try {
        const response = await fetch(path);
        out[path] = { type: response.headers.get('content-type'), body: await response.text() };
      } catch (error) {
        out[path] = { failed: String(error) };
      }
    }
    return out;)";
  PageOutcome outcome = test.run();
  ASSERT_TRUE(outcome.finished) << outcome.error;
  ASSERT_EQ(outcome.error, "");
  const std::pair<const char*, const char*> files[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"gl-player.js", "text/javascript; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& [name, type] : files) {
    const Json& got = outcome.result["/" + std::string(name)];
    EXPECT_EQ(got.value("type", ""), type) << name;
    EXPECT_EQ(got.value("body", ""), read_file(std::string(ZARVEL_SOURCE_DIR) + "/ui/" + name))
        << name;
  }
  EXPECT_TRUE(outcome.result["/missing.js"].contains("failed")) << outcome.result.dump();
}

TEST(ShellGrant, OwnCommandsOpenShellOperationsByGrantUpdaterRefused) {
  PageTest test;
  test.script = std::string(kSettle) + R"(
    const forged = (message) =>
        window.webkit.messageHandlers.zarvel.postMessage(JSON.stringify(message))
            .then((reply) => { const a = JSON.parse(reply); if ('err' in a) throw a.err; return a.ok; });
    // The page's own message, token and all, sent again without its call id:
    // there is nowhere to answer it, so it is refused in the reply itself.
    const withoutCallId = async () => {
      const channel = window.webkit.messageHandlers.zarvel;
      const post = channel.postMessage.bind(channel);
      let own = null;
      channel.postMessage = (message) => { own = own ?? message; return post(message); };
      await z.app.getVersion();
      delete channel.postMessage;
      const message = JSON.parse(own);
      delete message.i;
      return JSON.parse(await post(JSON.stringify(message)));
    };
    return {
      version: await settle(z.app.getVersion()),
      name: await settle(z.app.getName()),
      title: await settle(z.window.title()),
      drag: await settle(z.window.startDragging()),
      maximized: await settle(z.window.isMaximized()),
      check: await settle(z.updater.check()),
      install: await settle(z.updater.downloadAndInstall()),
      own: await settle(z.invoke('app_version_probe')),
      noToken: await settle(forged({ t: 'guess', k: 'op', n: 'app|version', a: {} })),
      noTokenCommand: await settle(forged({ t: 'guess', k: 'cmd', n: 'app_version_probe', a: {} })),
      notGranted: await settle(forged({ t: 'guess', k: 'op', n: 'window|close', a: {} })),
      noCallId: await withoutCallId(),
    };)";
  test.commands["app_version_probe"] = [](CommandCall& call) {
    call.resolve(call.app().package_version());
  };
  PageOutcome outcome = test.run();
  ASSERT_TRUE(outcome.finished) << outcome.error;
  const Json& r = outcome.result;
  EXPECT_EQ(r["version"], (Json{{"ok", ZARVEL_VERSION}}));
  EXPECT_EQ(r["name"], (Json{{"ok", "Zarvel"}}));
  EXPECT_EQ(r["title"], (Json{{"ok", "Zarvel"}}));
  EXPECT_EQ(r["own"], (Json{{"ok", ZARVEL_VERSION}}));
  EXPECT_EQ(r["drag"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(r["maximized"], (Json{{"ok", false}}));
  const std::pair<const char*, const char*> refused[] = {
      {"check", "updater|check"},     {"install", "updater|download_and_install"},
      {"noToken", "app|version"},     {"noTokenCommand", "app_version_probe"},
      {"notGranted", "window|close"},
  };
  for (const auto& [key, operation] : refused) {
    EXPECT_EQ(r[key].value("err", ""), shell::not_allowed_text(operation)) << key;
  }
  EXPECT_EQ(r["noCallId"], (Json{{"err", "malformed message: no call id"}}));
}

TEST(ShellWindow, OpensAtItsSizeCentredWithTheMinimumAndTheIcon) {
  PageTest test;
  Json geometry;
  test.commands["geometry"] = [&](CommandCall& call) {
    GtkWindow* window = shell::gtk_main_window(call.app());
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    GdkRectangle frame{};  // the whole window, title bar included
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(window)), &frame);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    Json answer{{"width", width},
                {"height", height},
                {"x", frame.x},
                {"y", frame.y},
                {"frameWidth", frame.width},
                {"frameHeight", frame.height},
                {"screenWidth", screen.width},
                {"screenHeight", screen.height}};
    call.resolve(answer);
  };
  test.commands["shrink"] = [](CommandCall& call) {
    gtk_window_resize(shell::gtk_main_window(call.app()), 500, 400);
    call.resolve(nullptr);
  };
  test.commands["icon"] = [](CommandCall& call) {
    GdkPixbuf* icon = gtk_window_get_icon(shell::gtk_main_window(call.app()));
    if (!icon) return call.resolve(nullptr);
    const guint8* pixels = gdk_pixbuf_read_pixels(icon);
    Json bytes = Json::array();
    int stride = gdk_pixbuf_get_rowstride(icon);
    for (int y = 0; y < gdk_pixbuf_get_height(icon); ++y) {
      for (int x = 0; x < gdk_pixbuf_get_width(icon) * 4; ++x)
        bytes.push_back(pixels[y * stride + x]);
    }
    call.resolve(Json{{"width", gdk_pixbuf_get_width(icon)}, {"bytes", bytes}});
  };
  test.script = R"(
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const opened = await z.invoke('geometry');
    const inner = await z.window.innerSize();
    await z.invoke('shrink');
    // The resize lands when the window system has done it: wait for it (a
    // minute is only for a window that never changes).
    let shrunk;
    const until = performance.now() + 60000;
    do {
      await sleep(50);
      shrunk = await z.invoke('geometry');
    } while (shrunk.width === opened.width && performance.now() < until);
    return { opened, inner, shrunk, icon: await z.invoke('icon') };)";
  PageOutcome outcome = test.run();
  ASSERT_TRUE(outcome.finished) << outcome.error;
  const Json& r = outcome.result;
  EXPECT_EQ(r["opened"]["width"], 1240);
  EXPECT_EQ(r["opened"]["height"], 800);
  EXPECT_EQ(r["inner"], (Json{{"width", 1240}, {"height", 800}}));
  if (HasFailure()) std::cerr << r["opened"].dump() << "\n";
  // The whole window (title bar included) is centred on the screen.
  const Json& opened = r["opened"];
  int screen_width = opened["screenWidth"], screen_height = opened["screenHeight"];
  EXPECT_NEAR(opened["x"].get<int>(), (screen_width - opened["frameWidth"].get<int>()) / 2, 1)
      << opened.dump();
  EXPECT_NEAR(opened["y"].get<int>(), (screen_height - opened["frameHeight"].get<int>()) / 2, 1)
      << opened.dump();
  // Asked for 500 x 400, the window stops at its minimum.
  EXPECT_EQ(r["shrunk"]["width"], 980) << r["shrunk"].dump();
  EXPECT_EQ(r["shrunk"]["height"], 660) << r["shrunk"].dump();
  // The window icon is icons/32x32.png's pixels, decoded at build time.
  ASSERT_EQ(r["icon"].value("width", 0), 32);
  const AppContext context = app_context();
  ASSERT_EQ(context.window_icon.size(), 4096u);
  std::vector<int> expected(context.window_icon.begin(), context.window_icon.end());
  EXPECT_EQ(r["icon"]["bytes"].get<std::vector<int>>(), expected);
  std::set<int> alphas;
  for (size_t i = 3; i < expected.size(); i += 4) alphas.insert(expected[i]);
  EXPECT_TRUE(alphas.contains(0) && alphas.contains(255))
      << "icon should be RGBA with transparency";
}

// Something dragged from another window and dropped on the page: a file or a
// link to a web site. The page sees the drag, and the window stays on the
// application's page.
std::string dropped_uri;
void give_dropped_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* uris[] = {dropped_uri.data(), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

// How the drag ended at its source. The web view finishes a drop only after
// it has handed the drop to the page's process, so a drop that succeeded has
// reached the page. Main thread only.
struct DragEnd {
  static inline bool ended = false, dropped = false;
  static void watch(GtkWidget* source) {
    ended = dropped = false;
    g_signal_connect(source, "drag-end",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer) {
                       ended = true;
                       dropped = gdk_drag_drop_succeeded(context);
                     }),
                     nullptr);
  }
};

// Drops `uri` on the page of a fresh window (one per test: a process runs one
// application) and checks that the page saw the drag and stayed.
void drop_on_the_page(const std::string& uri) {
  dropped_uri = uri;
  PageTest test;
  test.on_start = NavigationWatch::install;
  std::thread pointer;
  // Drags from the source window to (x, y) on the screen, off the main loop,
  // which must go on serving the drag.
  auto drag_to = [&pointer](int x, int y) {
    pointer = std::thread([x, y] {
      // Once the source shows; the pauses of the gesture are a person's pace.
      run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^drag source$"});
      const std::string to_x = std::to_string(x), to_y = std::to_string(y);
      run_program({"xdotool",   "mousemove",
                   "40",        "40",
                   "sleep",     "0.2",
                   "mousedown", "1",
                   "sleep",     "0.2",
                   "mousemove", "60",
                   "60",        "sleep",
                   "0.2",       "mousemove",
                   to_x,        to_y,
                   "sleep",     "0.3",
                   "mousemove", std::to_string(x + 1),
                   to_y,        "sleep",
                   "0.3",       "mouseup",
                   "1"});
    });
  };
  test.commands["drop"] = [&](CommandCall& call) {
    // The drop: the middle of the page, in screen coordinates.
    GtkWidget* view = GTK_WIDGET(shell::gtk_main_web_view(call.app()));
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(view), &x, &y);
    x += gtk_widget_get_allocated_width(view) / 2;
    y += gtk_widget_get_allocated_height(view) / 2;
    // The source: a small window in the screen's corner, above the main one.
    GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(source), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(source), 80, 80);
    gtk_window_move(GTK_WINDOW(source), 0, 0);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(give_dropped_uri), nullptr);
    DragEnd::watch(box);
    gtk_widget_show_all(source);
    drag_to(x, y);
    call.resolve(nullptr);
  };
  test.commands["drag_end"] = [](CommandCall& call) {
    call.resolve(Json{{"ended", DragEnd::ended}, {"dropped", DragEnd::dropped}});
  };
  // The window's decision once the page has answered a script sent after the
  // drag ended: the page's process handles its messages in order, so a
  // navigation that the drop started has been asked for before that answer.
  test.commands["decision"] = [&](CommandCall& call) {
    struct Pending {
      shell::Responder responder;
      std::string uri;
    };
    auto* pending = new Pending{call.take_responder(), uri};
    webkit_web_view_evaluate_javascript(
        shell::gtk_main_web_view(call.app()), "0", -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> answer(static_cast<Pending*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value == nullptr) {
            answer->responder.reject(error->message);
            g_error_free(error);
            return;
          }
          g_object_unref(value);
          answer->responder.resolve(NavigationWatch::decision(answer->uri));
        },
        pending);
  };
  test.script = R"(
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      let entered = false;
      document.addEventListener('dragenter', () => { entered = true; });
      await z.invoke('drop');
      // Until the drag has ended at its source (two minutes only for a drag
      // that never ends).
      let drag;
      const until = performance.now() + 120000;
      while (!(drag = await z.invoke('drag_end')).ended && performance.now() < until) await sleep(50);
      const decision = await z.invoke('decision');
      return { entered, dropped: drag.dropped, allowed: decision === 'allowed', href: location.href };)";
  PageOutcome outcome = test.run();
  NavigationWatch::remove();
  if (pointer.joinable()) pointer.join();
  ASSERT_TRUE(outcome.finished) << "the page went away; the window's decision: "
                                << NavigationWatch::decision(uri);
  // The drop reached the page, and whatever navigation it asked for, the
  // window refused.
  EXPECT_EQ(outcome.result, (Json{{"entered", true},
                                  {"dropped", true},
                                  {"allowed", false},
                                  {"href", "zarvel://localhost/test.html"}}));
}

TEST(ShellPointer, AFileDroppedOnThePageLeavesThePageInPlace) {
  TempDir dir;
  write_file(dir / "clip.mp4", "not really a video");
  drop_on_the_page("file://" + (dir / "clip.mp4").string());
}

TEST(ShellPointer, ALinkDroppedOnThePageLeavesThePageInPlace) {
  WebSite site;
  drop_on_the_page(site.origin + "/dropped");
}

TEST(ShellWindow, SnapshotShowsTheBackgroundWherethePageIsTransparent) {
  PageTest test;
  test.commands["snapshot"] = [](CommandCall& call) {
    auto* responder = new shell::Responder(call.take_responder());
    webkit_web_view_get_snapshot(
        shell::gtk_main_web_view(call.app()), WEBKIT_SNAPSHOT_REGION_VISIBLE,
        WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<shell::Responder> answer(static_cast<shell::Responder*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!surface) {
            answer->reject(error->message);
            g_error_free(error);
            return;
          }
          cairo_surface_flush(surface);
          int width = cairo_image_surface_get_width(surface);
          int height = cairo_image_surface_get_height(surface);
          int stride = cairo_image_surface_get_stride(surface);
          const unsigned char* bytes = cairo_image_surface_get_data(surface);
          int other = 0;
          for (int y = 0; y < height; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(bytes + y * stride);
            for (int x = 0; x < width; ++x) other += (row[x] & 0xffffff) != 0x171717;
          }
          char first[8];
          std::snprintf(first, sizeof first, "#%06x",
                        *reinterpret_cast<const std::uint32_t*>(bytes) & 0xffffff);
          answer->resolve(
              Json{{"width", width}, {"height", height}, {"other", other}, {"first", first}});
          cairo_surface_destroy(surface);
        },
        responder);
  };
  test.script = R"(
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return await z.invoke('snapshot');)";
  PageOutcome outcome = test.run();
  ASSERT_TRUE(outcome.finished) << outcome.error;
  const Json& r = outcome.result;
  EXPECT_GT(r.value("width", 0), 0) << r.dump();
  EXPECT_EQ(r.value("first", ""), "#171717") << r.dump();
  EXPECT_EQ(r.value("other", -1), 0) << r.dump();
}

}  // namespace
}  // namespace zarvel::testing

namespace zarvel::testing {
namespace {

// Whether every icon of the open picker's path bar has loaded. GTK 3 loads the
// home folder's icon asynchronously and forgets to cancel that load when the
// path bar drops its buttons for another folder: the late answer then lands in
// a freed button and aborts the program (a GTK assertion). A person cannot
// leave the home folder that fast; the test waits as long.
bool path_bar_icons_loaded(GtkWidget* widget, bool in_path_bar = false) {
  in_path_bar = in_path_bar || g_str_equal(G_OBJECT_TYPE_NAME(widget), "GtkPathBar");
  if (in_path_bar && GTK_IS_IMAGE(widget) &&
      gtk_image_get_storage_type(GTK_IMAGE(widget)) == GTK_IMAGE_EMPTY) {
    return false;
  }
  if (!GTK_IS_CONTAINER(widget)) return true;
  struct Walk {
    bool in_path_bar;
    bool loaded = true;
  } walk{in_path_bar};
  gtk_container_forall(
      GTK_CONTAINER(widget),
      +[](GtkWidget* child, gpointer data) {
        auto* state = static_cast<Walk*>(data);
        state->loaded = state->loaded && path_bar_icons_loaded(child, state->in_path_bar);
      },
      &walk);
  return walk.loaded;
}

// The folder picker as the page uses it: the native dialog opens with the
// page's title in folder mode, in the folder chosen last (at first the home);
// choosing gives the path, cancelling nothing.
TEST(ShellDialog, FolderPickerResolvesToTheChosenFolderOrNothing) {
  TempDir dir;
  std::filesystem::create_directory(dir / "Clipes de treino");
  const std::string chosen = (dir / "Clipes de treino").string();
  PageTest test;
  Json seen = Json::array();
  auto answer_open_dialog = [&](CommandCall& call) {
    GtkFileChooserDialog* dialog = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
          gtk_widget_get_visible(GTK_WIDGET(item->data))) {
        dialog = GTK_FILE_CHOOSER_DIALOG(item->data);
      }
    }
    g_list_free(windows);
    if (!dialog) return call.reject("no dialog open");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gchar* opens_in = gtk_file_chooser_get_current_folder(chooser);
    seen.push_back(Json{
        {"title", gtk_window_get_title(GTK_WINDOW(dialog))},
        {"folders", gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER},
        {"multiple", bool(gtk_file_chooser_get_select_multiple(chooser))},
        {"opensIn", opens_in ? opens_in : ""}});
    g_free(opens_in);
    if (!call.args().value("accept", false)) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      return call.resolve(nullptr);
    }
    // The user opens the folder, then presses the button: the chooser loads
    // folders asynchronously, so accept once it stands in the chosen one.
    g_signal_connect(chooser, "current-folder-changed",
                     G_CALLBACK(+[](GtkFileChooser* self, gpointer) {
                       gchar* folder = gtk_file_chooser_get_current_folder(self);
                       bool there = folder && g_str_has_suffix(folder, "Clipes de treino");
                       g_free(folder);
                       if (there) gtk_dialog_response(GTK_DIALOG(self), GTK_RESPONSE_ACCEPT);
                     }),
                     nullptr);
    gtk_file_chooser_set_current_folder(chooser, chosen.c_str());
    call.resolve(nullptr);
  };
  test.thread_commands["answer_dialog"] = [&](CommandCall& call) {
    // Past the home icon's load (see path_bar_icons_loaded); one that never
    // loads only delays the answer.
    wait_until([] {
      bool loaded = false;
      run_on_main_loop([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
              gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            loaded = path_bar_icons_loaded(GTK_WIDGET(item->data));
          }
        }
        g_list_free(windows);
      });
      return loaded;
    });
    run_on_main_loop([&] { answer_open_dialog(call); });
  };
  test.script = R"(
    const options = { directory: true, multiple: false, title: 'Escolha a pasta com os vídeos' };
    const chosen = z.dialog.open(options);
    await z.invoke('answer_dialog', { accept: true });
    const cancelled = z.dialog.open(options);
    await z.invoke('answer_dialog', { accept: false });
    return { chosen: await chosen, cancelled: await cancelled };)";
  PageOutcome outcome = test.run();
  ASSERT_TRUE(outcome.finished) << outcome.error;
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.result["chosen"], chosen) << outcome.result.dump();
  EXPECT_TRUE(outcome.result["cancelled"].is_null()) << outcome.result.dump();
  ASSERT_EQ(seen.size(), 2u);
  // The first opens in the user's home, the next in the folder chosen last.
  const std::string opens_in[] = {g_get_home_dir(), chosen};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], (Json{{"title", "Escolha a pasta com os vídeos"},
                             {"folders", true},
                             {"multiple", false},
                             {"opensIn", opens_in[i]}}));
  }
}

}  // namespace
}  // namespace zarvel::testing
