// One update, timed: check the manifest, download, verify and install the
// package over HTTPS, exactly as update_install does (without the restart).
// Usage: update_bench ENDPOINT CA_FILE PUBLIC_KEY_FILE EXECUTABLE
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "update/updater.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ENDPOINT CA_FILE PUBLIC_KEY_FILE EXECUTABLE\n", argv[0]);
    return 2;
  }
  std::ifstream key_file(argv[3]);
  zarvel::update::UpdaterSettings settings;
  settings.endpoint = argv[1];
  settings.ca_file = argv[2];
  // The whole key file is read as text into the settings.
  settings.public_key.assign(std::istreambuf_iterator<char>(key_file), {});
  settings.current_version = "0.3.4";
  settings.executable_path = argv[4];

  using Clock = std::chrono::steady_clock;
  // Timing starts before make_updater, so the first figure includes setting up the updater as well
  // as the check and download.
  auto start = Clock::now();
  auto updater = zarvel::update::make_updater(settings);
  // The comma operator prints the error and then returns 1.
  if (!updater) return std::fprintf(stderr, "%s\n", updater.error().c_str()), 1;
  auto release = zarvel::update::check(*updater);
  // A failed check and a check that finds no release both end here with the same message.
  if (!release || !*release) return std::fprintf(stderr, "no release\n"), 1;
  Clock::time_point downloaded;
  // The callback stamps the moment between download and verification, splitting the total into the
  // two printed figures.
  auto installed = zarvel::update::download_and_install(
      *updater, **release, {}, [&] { downloaded = Clock::now(); });
  if (!installed) return std::fprintf(stderr, "%s\n", installed.error().c_str()), 1;
  auto end = Clock::now();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("check+download %.1f ms, verify+install %.1f ms\n", ms(downloaded - start),
              ms(end - downloaded));
  return 0;
}
