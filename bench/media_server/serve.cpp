// Starts the media server, registers the files given as id=path arguments,
// prints the port on the first line of standard output and serves until it
// is killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "stream/media_server.h"

int main(int argc, char** argv) {
  auto server = zarvel::MediaServer::start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    std::string pair = argv[i];
    size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      std::fprintf(stderr, "expected id=path, got %s\n", argv[i]);
      return 2;
    }
    server->register_media(pair.substr(0, equals), pair.substr(equals + 1));
  }
  std::printf("%u\n", static_cast<unsigned>(server->port()));
  std::fflush(stdout);
  for (;;) ::pause();
}
