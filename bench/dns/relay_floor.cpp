// The floor of any DNS forwarder on this machine: a bare UDP relay that renumbers each
// query's ID, sends it upstream and sends the answer back to whoever asked. It parses,
// checks and caches nothing, so the latency it adds is only what one more pair of hops and
// their wake-ups cost. Plain POSIX on purpose: it must carry none of the proxy's structure.
// Runs until standard input closes:
//   dns_relay_floor -listen 10.77.0.5:53 -upstream 10.77.0.1
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool parseAddr(const std::string& text, uint16_t defaultPort, sockaddr_in& out) {
  std::string host = text;
  uint16_t port = defaultPort;
  if (auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
  }
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return ::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

struct Pending {
  sockaddr_in from{};
  uint16_t id = 0;
  bool used = false;
};

constexpr int kBatch = 64;  // datagrams taken per wake-up from one socket, at most

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:53", upstream;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-listen") listen = v;
    else if (k == "-upstream") upstream = v;
  }
  sockaddr_in listenAddr{}, upstreamAddr{};
  if (!parseAddr(listen, 53, listenAddr) || !parseAddr(upstream, 53, upstreamAddr)) {
    std::fprintf(stderr, "usage: dns_relay_floor -listen IP:PORT -upstream IP[:PORT]\n");
    return 2;
  }
  const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int up = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (client < 0 || up < 0 || ::bind(client, reinterpret_cast<sockaddr*>(&listenAddr), sizeof listenAddr) != 0 ||
      ::connect(up, reinterpret_cast<sockaddr*>(&upstreamAddr), sizeof upstreamAddr) != 0) {
    std::perror("dns_relay_floor");
    return 1;
  }
  std::vector<Pending> pending(65536);
  uint16_t next = 0;
  unsigned char buf[4096];
  pollfd fds[3] = {{client, POLLIN, 0}, {up, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) {
      char drain[256];
      if (::read(STDIN_FILENO, drain, sizeof drain) <= 0) return 0;
    }
    if (fds[0].revents & POLLIN) {
      for (int i = 0; i < kBatch; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(client, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        if (n < 12) continue;
        Pending& p = pending[next];
        p.from = from;
        std::memcpy(&p.id, buf, 2);
        p.used = true;
        std::memcpy(buf, &next, 2);
        ++next;
        (void)::send(up, buf, static_cast<size_t>(n), 0);
      }
    }
    if (fds[1].revents & POLLIN) {
      for (int i = 0; i < kBatch; ++i) {
        const ssize_t n = ::recv(up, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        if (n < 12) continue;
        uint16_t id;
        std::memcpy(&id, buf, 2);
        Pending& p = pending[id];
        if (!p.used) continue;
        p.used = false;
        std::memcpy(buf, &p.id, 2);
        (void)::sendto(client, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&p.from), sizeof p.from);
      }
    }
  }
}
