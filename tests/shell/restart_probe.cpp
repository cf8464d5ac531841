// Helper of restart_test: records each start in the file named by argv[1]
// and restarts itself once, holding an inheritable pipe open across it.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "shell/restart.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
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
  }
  auto at = before.find(" fd ");
  int fd = at == std::string::npos ? -1 : std::stoi(before.substr(at + 4));
  out << "second " << getpid() << " argc " << argc << " fd "
      << (fcntl(fd, F_GETFD) == -1 ? "closed" : "open") << "\n";
  return 0;
}
