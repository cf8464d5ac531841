// The toolkit-free half of the page bridge: which page messages are read and
// which operations the grant admits.
#include <gtest/gtest.h>

#include "model/app_config.h"
#include "shell/page_bridge.h"

namespace zarvel::shell {
namespace {

// Each case names an operation as "plugin|action", the window that sends it and whether its page
// is local. Only operations the grant lists, sent from the main window by a local page, are
// admitted. Names must match exactly, so "Dialog|open" is refused.
TEST(PageBridge, GrantAdmitsListedOperationsForMainOnLocalPagesOnly) {
  // The grant is the program's own configuration, so these cases follow whatever it lists.
  const Capability& grant = app_config().capability;
  struct Case {
    const char* operation;
    const char* window;
    bool local;
    bool admitted;
  };
  const Case cases[] = {
      {"dialog|open", "main", true, true},
      {"window|start_dragging", "main", true, true},
      {"dialog|open", "main", false, false},     // a remote page
      {"dialog|open", "settings", true, false},  // another window
      {"updater|check", "main", true, false},    // nothing of the updater
      {"window|close", "main", true, false},     // windows: queries only
      {"Dialog|open", "main", true, false},      // exact names
      {"", "main", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(operation_admitted(grant, c.operation, PageOrigin{c.window, c.local}), c.admitted)
        << c.operation << " from " << c.window << (c.local ? " (local)" : " (remote)");
  }
}

// Messages are JSON objects with short keys: t is the token, k the kind ("cmd" or "op"), n the
// name, a the arguments and i the call id.
TEST(PageBridge, ReadsWellFormedMessagesAndRefusesTheRest) {
  auto command = parse_page_message(
      R"({"t":"abc","k":"cmd","n":"scan_folder","a":{"path":"/x"},"i":"9f3c.12"})");
  ASSERT_TRUE(command.ok()) << command.error();
  EXPECT_EQ(command->kind, PageMessage::Kind::command);
  EXPECT_EQ(command->token, "abc");
  EXPECT_EQ(command->name, "scan_folder");
  EXPECT_EQ(command->args, (Json{{"path", "/x"}}));
  EXPECT_EQ(command->call, "9f3c.12");

  // With no "a", the arguments default to an empty object; with no "i", the call id is empty.
  auto without_args = parse_page_message(R"({"t":"abc","k":"op","n":"app|version"})");
  ASSERT_TRUE(without_args.ok()) << without_args.error();
  EXPECT_EQ(without_args->kind, PageMessage::Kind::operation);
  EXPECT_EQ(without_args->args, Json::object());
  EXPECT_EQ(without_args->call, "");

  // In order, the refused inputs are: not JSON, not an object, no name, an unknown kind, a
  // non-string token, non-object arguments, a duplicated key and a non-numeric-string call id.
  const char* refused[] = {
      "not json",
      "[1,2]",
      R"({"t":"abc","k":"cmd"})",
      R"({"t":"abc","k":"run","n":"x"})",
      R"({"t":5,"k":"cmd","n":"x"})",
      R"({"t":"abc","k":"cmd","n":"x","a":[1]})",
      R"({"t":"abc","k":"cmd","n":"x","n":"y"})",
      R"({"t":"abc","k":"cmd","n":"x","i":7})",
  };
  for (const char* text : refused) {
    auto message = parse_page_message(text);
    ASSERT_FALSE(message.ok()) << text;
    // Every refusal carries the same prefix, so a caller can tell a malformed message from other
    // errors.
    EXPECT_TRUE(message.error().starts_with("malformed message: ")) << message.error();
  }
}

}  // namespace
}  // namespace zarvel::shell
