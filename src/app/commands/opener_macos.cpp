// macOS opens folders and addresses with open(1).
#include "app/commands/open_commands.h"

namespace zarvel {

Openers system_openers() {
  return {.folder = "open", .page = "/usr/bin/open"};
}

}  // namespace zarvel
