// Linux desktops open folders and addresses with xdg-open (xdg-utils).
#include "app/commands/open_commands.h"

namespace zarvel {

Openers system_openers() {
  return {.folder = "xdg-open", .page = "/usr/bin/xdg-open"};
}

}  // namespace zarvel
