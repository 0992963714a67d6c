// The floor of the connected agent's idle processor time: the work an idle agent with one
// gateway and the default intervals cannot skip, done by one thread and nothing else.
//   every second   one read of the tunnel's peers over the engine's control socket (the
//                  status and failover ticks share it) and one TCP dial through the tunnel
//                  to the active gateway (its liveness probe);
//   every 5 s      one more dial (the latency measurement);
//   every 30 s     one HTTPS request on a kept connection (the heartbeat).
//   idle_floor GATEWAY_IP PORT UAPI_SOCKET URL CA_FILE
// prints "ready" after the first request, then works until it is terminated (at most ten
// minutes).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kMaxSeconds = 600;
constexpr int kLatencyEvery = 5;
constexpr int kHeartbeatEvery = 30;
constexpr int kDialLimitMs = 500;

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// A non-blocking connect, waited for with poll, then closed: what the probe does.
void dial(const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, kDialLimitMs);
  }
  ::close(fd);
}

// One "get=1" exchange over the engine's control socket, read to its end.
void readPeers(const std::string& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // An engine that stops answering ends the read instead of holding the floor.
  const timeval limit{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    static constexpr char kGet[] = "get=1\n\n";
    if (::write(fd, kGet, sizeof kGet - 1) == static_cast<ssize_t>(sizeof kGet - 1)) {
      std::string got;
      char buf[4096];
      // The answer ends with an empty line; the socket's end also ends it.
      while (got.find("\n\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: idle_floor GATEWAY_IP PORT UAPI_SOCKET URL CA_FILE\n");
    return 2;
  }
  sockaddr_in gateway{};
  gateway.sin_family = AF_INET;
  gateway.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (::inet_pton(AF_INET, argv[1], &gateway.sin_addr) != 1) {
    std::fprintf(stderr, "idle_floor: %s: not an IPv4 address\n", argv[1]);
    return 2;
  }
  const std::string uapi = argv[3];
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, argv[4]);
  curl_easy_setopt(e, CURLOPT_CAINFO, argv[5]);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
  if (CURLcode rc = curl_easy_perform(e); rc != CURLE_OK) {
    std::fprintf(stderr, "idle_floor: %s\n", curl_easy_strerror(rc));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int second = 1; second <= kMaxSeconds; ++second) {
    next.tv_sec += 1;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    readPeers(uapi);
    dial(gateway);
    if (second % kLatencyEvery == 0) dial(gateway);
    if (second % kHeartbeatEvery == 0) (void)curl_easy_perform(e);
  }
  return 0;
}
