// Time to first byte of a 206 answer: for each sample, connect to
// 127.0.0.1:port, ask for `length` bytes at a random offset below
// `file_size`, and time from the connect to the first response byte; then
// read the whole answer and check it is a 206. Prints p50, p99 and max.
//   media_server_ttfb PORT PATH FILE_SIZE [SAMPLES] [LENGTH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT PATH FILE_SIZE [SAMPLES] [LENGTH]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const unsigned long long file_size = std::strtoull(argv[3], nullptr, 10);
  const int samples = argc > 4 ? std::atoi(argv[4]) : 2000;
  const unsigned long long length = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 65536;

  std::mt19937_64 random(12345);
  std::uniform_int_distribution<unsigned long long> offsets(0, file_size - length);
  std::vector<double> micros;
  std::vector<char> buffer(1 << 20);
  for (int i = 0; i < samples; ++i) {
    unsigned long long start = offsets(random);
    std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + std::to_string(start) +
        "-" + std::to_string(start + length - 1) + "\r\nConnection: close\r\n\r\n";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    auto begin = std::chrono::steady_clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
      std::perror("request");
      return 1;
    }
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    auto first = std::chrono::steady_clock::now();
    if (got < 12 || std::string(buffer.data(), 12) != "HTTP/1.1 206") {
      std::fprintf(stderr, "not a 206 answer\n");
      return 1;
    }
    while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
    }
    ::close(fd);
    micros.push_back(std::chrono::duration<double, std::micro>(first - begin).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  std::printf("samples=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f\n", micros.size(), at(0.5), at(0.99),
              micros.back());
  return 0;
}
