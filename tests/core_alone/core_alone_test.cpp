// A program made of the core library alone: no shell backend, no generated
// front-end context. It must link, and the core's shell interface must work
// on its own, as a command test host uses it.
#include <gtest/gtest.h>

#include <any>
#include <optional>
#include <string>

#include "model/app_config.h"
#include "shell/shell.h"

namespace zarvel {
namespace {

TEST(CoreAlone, CommandCallsAnswerWithoutABackend) {
  std::optional<shell::Answer> answer;
  auto sink = [&](shell::Answer a) { answer = std::move(a); };

  shell::CommandCall call("needs_text", Json::object(), shell::Responder("needs_text", sink),
                          shell::AppHandle(), std::any(std::make_shared<int>(7)));
  EXPECT_EQ(*call.state<int>(), 7);
  EXPECT_FALSE(call.arg<std::string>("text").has_value());
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(),
            shell::argument_error_text("needs_text", "text", "missing required key `text`"));

  answer.reset();
  {
    shell::CommandCall dropped("silent", Json::object(), shell::Responder("silent", sink),
                               shell::AppHandle(), std::any());
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->error(), shell::missing_answer_text("silent"));

  const shell::AppHandle no_app;
  EXPECT_FALSE(no_app.running());
  EXPECT_FALSE(no_app.emit("event", Json{}));
  EXPECT_FALSE(no_app.restart());
}

TEST(CoreAlone, TheConfigurationCarriesTheProjectVersion) {
  EXPECT_EQ(app_config().package.version, ZARVEL_VERSION);
  EXPECT_EQ(app_config().package.product_name, "Zarvel");
}

}  // namespace
}  // namespace zarvel
