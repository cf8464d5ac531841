/*
 * Turns the page's JSON text into a PageMessage, checks a shell or plugin operation against a
 * capability, and runs an own command through the program's handler. After parsing,
 * deliver_command wraps the message and its Responder in a CommandCall, whose answer or rejection
 * travels back through that Responder.
 */
#include "shell/page_bridge.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace zarvel::shell {

Result<PageMessage> parse_page_message(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail("malformed message: " + parsed.error());
  const Json& root = *parsed;
  if (!root.is_object()) return fail("malformed message: not an object");
  PageMessage message;
  std::string kind;
  // Fields "t", "k" and "n" must be present as strings; the two flagged true, "a" and "i", may be
  // left out.
  const FieldReader fields[] = {
      {"t", [&](const Json& v) { return read_string(v, message.token); }},
      {"k", [&](const Json& v) { return read_string(v, kind); }},
      {"n", [&](const Json& v) { return read_string(v, message.name); }},
      {"a",
       [&](const Json& v) -> ReadError {
         message.args = v;
         return std::nullopt;
       },
       true},
      {"i", [&](const Json& v) { return read_string(v, message.call); }, true},
  };
  if (ReadError error = read_struct(root, "struct PageMessage", fields)) {
    return fail("malformed message: " + *error);
  }
  if (kind == "cmd") {
    message.kind = PageMessage::Kind::command;
  } else if (kind == "op") {
    message.kind = PageMessage::Kind::operation;
  } else {
    return fail("malformed message: unknown kind `" + kind + "`");
  }
  // A missing or null "a" becomes {}, so handlers always see an object; an array or a number is
  // refused on the next line.
  if (message.args.is_null()) message.args = Json::object();
  if (!message.args.is_object()) return fail("malformed message: arguments must be an object");
  return message;
}

bool operation_admitted(const Capability& capability, std::string_view operation,
                        const PageOrigin& origin) {
  if (capability.local_pages_only && !origin.local) return false;
  auto names_window = std::find(capability.windows.begin(), capability.windows.end(),
                                origin.window) != capability.windows.end();
  if (!names_window) return false;
  return std::find(capability.operations.begin(), capability.operations.end(), operation) !=
         capability.operations.end();
}

void deliver_command(const CommandHandler& handler, PageMessage message, Responder responder,
                     const AppHandle& app, const std::any& state) {
  // Copied first: message.name is moved into the call, yet the error texts below still need it.
  std::string name = message.name;
  CommandCall call(std::move(message.name), std::move(message.args), std::move(responder), app,
                   state);
  bool handled = false;
  // An empty handler leaves handled false, so the call is rejected as unknown.
  if (handler) {
    try {
      handled = handler(call);
    } catch (const std::exception& error) {
      // A body that throws still answers: the page's promise must settle.
      call.reject(std::string("command `") + name + "` failed: " + error.what());
      return;
    }
  }
  if (!handled) call.reject(unknown_command_text(name));
}

std::string make_page_token() {
  std::random_device device;
  std::string token;
  // Four draws, each printed as eight zero-padded hex digits (0x1a gives "0000001a"), make 32
  // characters.
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
    token += part;
  }
  return token;
}

}  // namespace zarvel::shell
