#include "internal/platform/winsock_windows.hpp"

#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

#include "internal/platform/poller.hpp"
#include "internal/platform/sockets.hpp"

// WSAPoll over the watched sockets. Windows waits on sockets alone this way (no pipes or
// events), which is all the callers hand in: the interrupt and the wake-up are sockets too.
// Readiness is level-triggered, as on Linux; `exclusive` is only a hint there, so every
// poller watching one socket wakes, and the callers' reads that never block sort it out.
namespace torvane::platform {

struct Poller::State {
  // A loopback UDP socket connected to itself: wake() queues one datagram on it.
  SockFd wake;
  // Set by the wake() that sent the datagram, cleared once a wait took it; later wakes
  // before that send nothing, so that several count as one.
  std::atomic<bool> wakePending{false};
  // Only the loop's thread touches these; entry 0 is the wake-up.
  std::vector<WSAPOLLFD> fds;
  std::vector<uint64_t> tokens;
};

namespace {

// Datagrams taken off the wake-up socket per wait; one is all a wake() ever leaves.
constexpr int kMaxDrain = 16;

}  // namespace

Result<Poller> Poller::make() {
  auto fd = winsock::selfConnectedUdp("poller wake-up");
  if (!fd) return fail(fd.error());
  const SOCKET s = winsock::sock(*fd);
  auto st = std::make_shared<State>();
  st->wake = std::move(*fd);
  st->fds.push_back(WSAPOLLFD{s, POLLRDNORM, 0});
  st->tokens.push_back(0);
  return Poller(std::move(st));
}

Status Poller::add(SysHandle h, uint64_t token, bool /*exclusive*/) {
  if (!h.valid()) return fail(Error("poll add: not a socket", ErrNetwork));
  const auto s = static_cast<SOCKET>(h.native());
  for (const auto& p : s_->fds) {
    if (p.fd == s) return fail(Error("poll add: already watched", ErrNetwork));
  }
  s_->fds.push_back(WSAPOLLFD{s, POLLRDNORM, 0});
  s_->tokens.push_back(token);
  return ok();
}

void Poller::remove(SysHandle h) {
  const auto s = static_cast<SOCKET>(h.native());
  for (size_t i = 1; i < s_->fds.size(); i++) {
    if (s_->fds[i].fd == s) {
      s_->fds.erase(s_->fds.begin() + static_cast<std::ptrdiff_t>(i));
      s_->tokens.erase(s_->tokens.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

Result<Poller::Ready> Poller::wait(std::span<uint64_t> out, std::optional<std::chrono::milliseconds> timeout) {
  const INT ms = timeout ? static_cast<INT>(std::clamp<int64_t>(timeout->count(), 0, INT_MAX)) : -1;
  for (auto& p : s_->fds) p.revents = 0;
  const int n = ::WSAPoll(s_->fds.data(), static_cast<ULONG>(s_->fds.size()), ms);
  Ready ready;
  if (n == SOCKET_ERROR) return fail(winsock::error("WSAPoll", ::WSAGetLastError()));
  if (n == 0) return ready;
  if (s_->fds[0].revents != 0) {
    char b;
    for (int i = 0; i < kMaxDrain; i++) {
      if (::recv(winsock::sock(s_->wake), &b, 1, 0) == SOCKET_ERROR && ::WSAGetLastError() != WSAEMSGSIZE) break;
    }
    // After the queue is empty: a wake() in between sent nothing and is counted in this one.
    s_->wakePending.store(false, std::memory_order_release);
    ready.woken = true;
  }
  // Readable, closed by the peer or failed: a read tells which, as after epoll's report.
  constexpr SHORT kReported = POLLRDNORM | POLLHUP | POLLERR;
  for (size_t i = 1; i < s_->fds.size() && ready.n < out.size(); i++) {
    if ((s_->fds[i].revents & kReported) != 0) out[ready.n++] = s_->tokens[i];
  }
  // A socket closed while watched leaves the set, as a closed descriptor leaves epoll's.
  for (size_t i = s_->fds.size() - 1; i >= 1; i--) {
    if ((s_->fds[i].revents & POLLNVAL) != 0) {
      s_->fds.erase(s_->fds.begin() + static_cast<std::ptrdiff_t>(i));
      s_->tokens.erase(s_->tokens.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return ready;
}

void Poller::wake() {
  if (s_->wakePending.exchange(true, std::memory_order_acq_rel)) return;
  const char one = 1;
  ::send(winsock::sock(s_->wake), &one, 1, 0);
}

bool fillRandom(std::span<uint8_t> buf) {
  // Bounded: each turn takes up to a ULONG's worth.
  while (!buf.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(buf.size(), ULONG_MAX));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, buf.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    buf = buf.subspan(n);
  }
  return true;
}

}  // namespace torvane::platform
