// The back-end half of the page bridge, shared by every shell backend: reading
// the page's messages, admitting them, and handing own commands to the
// program's handler. The page half is page_bridge.js (contract in
// page_bridge.md).
//
// Thread: messages are read and admitted on the main thread, where the backend
// receives them; deliver_command runs on the shell's command thread
// (shell/command_queue.h), one call at a time, in the order they came.
#pragma once

#include <any>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "model/app_config.h"
#include "shell/shell.h"

namespace zarvel::shell {

// One message of the page: a call of an own command or of a shell/plugin
// operation ("area|operation"), with its object of named arguments. `token`
// is the secret the injected script carries: only pages that received the
// script (the embedded page) know it. `call` is the page's id for the call,
// by which its answer finds its way back (empty when the message has none).
struct PageMessage {
  enum class Kind { command, operation };
  Kind kind = Kind::command;
  std::string token;
  std::string name;
  Json args;
  std::string call;
};

// Reads {"t": token, "k": "cmd"|"op", "n": name, "a": {...}, "i": call id};
// "a" and "i" may be left out.
Result<PageMessage> parse_page_message(std::string_view text);

// Where a message comes from: the calling window's name, and whether the page
// is local (the embedded front end, proven by the token and the page address).
struct PageOrigin {
  std::string_view window;
  bool local = false;
};

// Admits a shell or plugin operation: the capability must list it, name the
// calling window and cover the page's kind (local or remote).
bool operation_admitted(const Capability& capability, std::string_view operation,
                        const PageOrigin& origin);

// Hands an own command to `handler`; answers it with the shell's text when the
// handler does not know the name. Own commands need no permission.
void deliver_command(const CommandHandler& handler, PageMessage message, Responder responder,
                     const AppHandle& app, const std::any& state);

// A fresh random token for the injected script (32 hex digits).
std::string make_page_token();

}  // namespace zarvel::shell
