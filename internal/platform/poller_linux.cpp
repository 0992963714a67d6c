#include "internal/platform/poller.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "internal/platform/sockets.hpp"

namespace torvane::platform {
namespace {

// The wake-up's own token; an owner's tokens are pointers or small tags, never this.
constexpr uint64_t kWakeToken = ~uint64_t{0};
// Events taken from the kernel per call; a larger batch of the caller's is read in turns.
constexpr size_t kMaxBatch = 128;

Error pollError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)), ErrNetwork);
}

}  // namespace

Result<Poller> Poller::make() {
  Fd set(::epoll_create1(EPOLL_CLOEXEC));
  if (!set.valid()) return fail(pollError("epoll", errno));
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return fail(pollError("eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  if (::epoll_ctl(set.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return fail(pollError("epoll_ctl", errno));
  return Poller(std::move(set), std::move(wake));
}

Status Poller::add(SysHandle h, uint64_t token, bool exclusive) {
  const int fd = static_cast<int>(h.native());
  epoll_event ev{};
  ev.events = EPOLLIN | (exclusive ? EPOLLEXCLUSIVE : 0u);
  ev.data.u64 = token;
  if (::epoll_ctl(set_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return fail(pollError("epoll_ctl", errno));
  return ok();
}

void Poller::remove(SysHandle h) { ::epoll_ctl(set_.get(), EPOLL_CTL_DEL, static_cast<int>(h.native()), nullptr); }

Result<Poller::Ready> Poller::wait(std::span<uint64_t> out, std::optional<std::chrono::milliseconds> timeout) {
  std::array<epoll_event, kMaxBatch> events;  // filled by the kernel: no need to clear it
  const int max = static_cast<int>(std::min(std::max<size_t>(out.size(), 1), kMaxBatch));
  const int ms = timeout ? static_cast<int>(std::clamp<int64_t>(timeout->count(), 0, INT32_MAX)) : -1;
  const int n = ::epoll_wait(set_.get(), events.data(), max, ms);
  Ready ready;
  if (n < 0) {
    if (errno == EINTR) return ready;
    return fail(pollError("epoll_wait", errno));
  }
  for (int i = 0; i < n; i++) {
    if (events[i].data.u64 == kWakeToken) {
      uint64_t v = 0;
      (void)!::read(wake_.get(), &v, sizeof v);
      ready.woken = true;
    } else if (ready.n < out.size()) {
      out[ready.n++] = events[i].data.u64;
    }
  }
  return ready;
}

void Poller::wake() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

bool fillRandom(std::span<uint8_t> buf) {
  while (!buf.empty()) {
    const ssize_t n = ::getrandom(buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf = buf.subspan(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace torvane::platform
