// The folder picker answered from the keyboard, as a person does: the real GTK
// dialog, Ctrl+L, a location typed with real key presses (xdotool), Return.
// GTK's inline completion of a partly typed name is taken; a sub-folder it
// offers behind a typed folder is not, however the folder is typed (inside
// the folder shown, absolute, from the home folder, as a file address).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "page_test_harness.h"
#include "support/test_support.h"

// Last: the X11 headers define macros that clash with names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace zarvel::testing {
namespace {

namespace fs = std::filesystem;
using shell::CommandCall;

constexpr const char* kTitle = "Escolha a pasta com os vídeos";
// Set in the child that answers the picker: its made-up home folder.
constexpr const char* kHomeVariable = "ZARVEL_TEST_PICKER_HOME";

// The open picker as the test sees it from inside: its X window, whether it
// has the keyboard, and its location field when that has the focus.
struct PickerView {
  unsigned long window = 0;  // 0: no picker shows
  bool active = false;
  // Some widget of the picker has the focus: keys reach the picker's own
  // bindings (Ctrl+L) only through a focused widget inside it.
  bool widget_focused = false;
  bool field_focused = false;
  // The field's text with the selected part in brackets ("Mus[ic/]").
  std::string field;
};

PickerView picker_view() {
  PickerView view;
  run_on_main_loop([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
      auto* dialog = GTK_WIDGET(item->data);
      if (!GTK_IS_FILE_CHOOSER_DIALOG(dialog) || !gtk_widget_get_mapped(dialog)) continue;
      view.window = gdk_x11_window_get_xid(gtk_widget_get_window(dialog));
      view.active = gtk_window_is_active(GTK_WINDOW(dialog));
      GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
      view.widget_focused = focus != nullptr;
      if (!GTK_IS_ENTRY(focus) || gtk_entry_get_completion(GTK_ENTRY(focus)) == nullptr) continue;
      view.field_focused = true;
      const char* text = gtk_entry_get_text(GTK_ENTRY(focus));
      int start = 0, end = 0;
      if (!gtk_editable_get_selection_bounds(GTK_EDITABLE(focus), &start, &end)) {
        view.field = text;
        continue;
      }
      const char* from = g_utf8_offset_to_pointer(text, start);
      const char* to = g_utf8_offset_to_pointer(text, end);
      view.field = std::string(text, from) + "[" + std::string(from, to) + "]" + to;
    }
    g_list_free(windows);
  });
  return view;
}

// Answers the picker that shows as a person does, each step once the one
// before has shown: focus on the picker, Ctrl+L, `typed`; once the field reads
// `shows` (GTK's completion, when it offers one), End when `ended` is given,
// which takes that completion, until the field reads `ended` (GTK's next
// one); then Return.
// Runs off the main loop, which goes on serving the dialog.
void answer_by_keys(CommandCall& call) {
  const std::string typed = call.args().value("typed", "");
  const std::string shows = call.args().value("shows", "");
  const std::string ended = call.args().value("ended", "");
  auto until = [&call](const std::string& what,
                       const std::function<bool(const PickerView&)>& seen) {
    if (wait_until([&] { return seen(picker_view()); })) return true;
    const PickerView view = picker_view();
    call.reject("never " + what + " (picker " + std::to_string(view.window) +
                (view.active ? ", active" : "") +
                (view.field_focused ? ", field \"" : ", no field") + view.field + "\")");
    return false;
  };
  auto field_reads = [&](const std::string& text) {
    return until("read \"" + text + "\"",
                 [&](const PickerView& view) { return view.field_focused && view.field == text; });
  };
  if (!until("showed", [](const PickerView& view) { return view.window != 0; })) return;
  run_program({"xdotool", "windowfocus", "--sync", std::to_string(picker_view().window)});
  if (!until("took the keyboard",
             [](const PickerView& view) { return view.active && view.widget_focused; })) {
    return;
  }
  run_program({"xdotool", "key", "--clearmodifiers", "ctrl+l"});
  if (!until("showed its field", [](const PickerView& view) { return view.field_focused; })) return;
  run_program({"xdotool", "type", "--delay", "5", typed});
  if (!field_reads(shows)) return;
  if (!ended.empty()) {
    run_program({"xdotool", "key", "End"});
    if (!field_reads(ended)) return;
  }
  run_program({"xdotool", "key", "Return"});
  call.resolve(nullptr);
}

// The display's key auto-repeat, off while the keys are pressed: on a loaded
// machine xdotool's release of a key can come later than the repeat delay,
// and the display then repeats the key (Ctrl+L shows and hides the field
// again; a held "l" lands in it). A person's quick press never repeats.
class AutoRepeatOff {
 public:
  AutoRepeatOff() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    XKeyboardState state{};
    XGetKeyboardControl(display_, &state);
    was_on_ = state.global_auto_repeat == AutoRepeatModeOn;
    XAutoRepeatOff(display_);
    XSync(display_, False);
  }
  ~AutoRepeatOff() {
    if (!display_) return;
    if (was_on_) XAutoRepeatOn(display_);
    XCloseDisplay(display_);
  }
  AutoRepeatOff(const AutoRepeatOff&) = delete;
  AutoRepeatOff& operator=(const AutoRepeatOff&) = delete;

 private:
  Display* display_;
  bool was_on_ = false;
};

struct Row {
  std::string typed;   // the keys
  std::string shows;   // the field then
  std::string ended;   // the field after End (none when empty)
  std::string answer;  // the picker's answer to Return
};

void answer_rows(const std::string& home) {
  ASSERT_EQ(g_get_home_dir(), home);
  gchar* address = g_filename_to_uri(home.c_str(), nullptr, nullptr);
  ASSERT_NE(address, nullptr);
  const std::string home_address = address;  // "file:///..."
  g_free(address);
  const std::vector<Row> rows = {
      // Opens in the home folder: GTK completes the name, and takes it.
      {"Mus", "Mus[ic/]", "", home + "/Music"},
      // A typed folder: its sub-folders stay out of it.
      {home + "/Videos/", home + "/Videos/", "", home + "/Videos"},
      {home + "/Videos", home + "/Videos[/]", "", home + "/Videos"},
      // Opens in the folder chosen last; a new name is GTK's to answer.
      {"Novos", "Novos", "", home + "/Videos/Novos"},
      {home + "/Clips", home + "/Clips[ 2025/]", "", home + "/Clips 2025"},
      // GTK offers the only sub-folder behind a typed folder.
      {home + "/Races/", home + "/Races/[Marathon/]", "", home + "/Races"},
      // The same folder typed as GTK's field also reads it: from the home
      // folder, or as an address.
      {"~/Races/", "~/Races/[Marathon/]", "", home + "/Races"},
      {"~/Races", "~/Races[/]", "", home + "/Races"},
      {home_address + "/Races/", home_address + "/Races/[Marathon/]", "", home + "/Races"},
      // The same behind a folder whose name has characters of more than one
      // byte (those come from GTK's completion: typing them is not reliable).
      {home + "/Compet", home + "/Compet[ições/]", home + "/Competições/[Maratona/]",
       home + "/Competições"},
  };
  const AutoRepeatOff no_repeat;
  PageTest test;
  // Ten pickers answered key by key: on a loaded machine that takes minutes.
  test.watchdog_seconds = 840;
  test.thread_commands["answer_by_keys"] = answer_by_keys;
  Json keys = Json::array();
  for (const Row& row : rows) {
    keys.push_back(Json{{"typed", row.typed}, {"shows", row.shows}, {"ended", row.ended}});
  }
  test.script = "const rows = " + keys.dump() + ";\n" + R"(
    const answers = [];
    for (const row of rows) {
      const answer = z.dialog.open({ directory: true, multiple: false, title: ')" +
                kTitle + R"(' });
      await z.invoke('answer_by_keys', row);
      answers.push(await answer);
    }
    return answers;)";
  PageOutcome outcome = test.run();
  ASSERT_TRUE(outcome.finished) << outcome.error;
  ASSERT_EQ(outcome.error, "");
  Json expected = Json::array();
  for (const Row& row : rows) expected.push_back(row.answer);
  EXPECT_EQ(outcome.result, expected);
}

// GLib reads HOME once per process, and the picker first opens in the home
// folder: the rows run in a child of this test program whose HOME is a
// made-up one.
TEST(ShellPickerKeys, ReturnTakesTheCompletionOfAPartNameButNotASubFolderOfATypedOne) {
  if (const char* home = std::getenv(kHomeVariable)) return answer_rows(home);
  TempDir home;
  for (const char* folder : {"Music", "Videos/Trip", "Videos/Zoo", "Clips 2025", "Races/Marathon",
                             "Competições/Maratona"}) {
    fs::create_directories(home / folder);
  }
  const auto* self = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string output;
  const int status =
      run_program({"env", "HOME=" + home.path().string(),
                   std::string(kHomeVariable) + "=" + home.path().string(),
                   fs::read_symlink("/proc/self/exe").string(),
                   std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name()},
                  &output);
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace zarvel::testing
