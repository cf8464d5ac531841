// Helper of restart_test: records each start in the file named by argv[1]
// and restarts itself once, holding an inheritable pipe open across it. With
// a second argument it restarts into that executable instead and records
// what the restart answered.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "shell/restart.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (argc == 3) {
    // An executable that cannot start: the process goes on and says why.
    zarvel::Error error = zarvel::shell::restart_process(argv[2]);
    std::ofstream(argv[1]) << "returned " << error.text << "\n";
    return 0;
  }
  std::ifstream in(argv[1]);
  std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::ofstream out(argv[1], std::ios::app);
  if (before.empty()) {
    int fds[2];
    if (pipe(fds) != 0) return 3;  // no close-on-exec: restart must close it
    out << "first " << getpid() << " fd " << fds[0] << "\n";
    out.close();
    zarvel::shell::restart_process();
    return 4;  // could not start the new process
  }
  auto at = before.find(" fd ");
  int fd = at == std::string::npos ? -1 : std::stoi(before.substr(at + 4));
  out << "second " << getpid() << " argc " << argc << " fd "
      << (fcntl(fd, F_GETFD) == -1 ? "closed" : "open") << "\n";
  return 0;
}
