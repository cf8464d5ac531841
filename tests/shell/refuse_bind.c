/* Preloaded into the executable to play a system that refuses to bind the
   loopback address (a security policy): the real refusal cannot be staged on
   a test machine. */
#include <errno.h>
#include <sys/socket.h>

int bind(int fd, const struct sockaddr* address, socklen_t length) {
  (void)fd;
  (void)address;
  (void)length;
  errno = EACCES;
  return -1;
}
