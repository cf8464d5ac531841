// A media server in a process of its own, for the browser test:
//   media_serve_probe CLIP [ALLOWED_ORIGIN]
// registers CLIP as v0001, lets ALLOWED_ORIGIN read across origins (it stands
// in for the application's page, which a browser cannot load), prints the
// stream address on a line and serves until its standard input closes.
#include <cstdio>
#include <string>

#include "stream/media_server.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto server = zarvel::MediaServer::start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  if (argc > 2) server->add_allowed_origin(argv[2]);
  std::printf("%s\n", server->register_media("v0001", argv[1]).c_str());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
