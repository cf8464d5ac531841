// The application with its updater pointed at a test's release server: the
// program's own start-up, window, page and end (src/run.cpp), for the window
// tests of updating (tests/page/update_window.test.mjs). Install it as
// bin/zarvel of a bundle folder to let it update that bundle.
//
// Usage: zarvel_update_window_app ENDPOINT CA_FILE PUBLIC_KEY_FILE
#include <fstream>
#include <iterator>
#include <string>

#include "app/commands/update_commands.h"
#include "run.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::ifstream key_file(argv[3], std::ios::binary);
  zarvel::update::UpdaterSettings settings = zarvel::app_updater_settings();
  settings.endpoint = argv[1];
  settings.ca_file = argv[2];
  settings.public_key.assign(std::istreambuf_iterator<char>(key_file),
                             std::istreambuf_iterator<char>());
  zarvel::CommandTools tools;
  tools.updater = settings;
  zarvel::run(tools);
}
