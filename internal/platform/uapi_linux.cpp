// The configuration protocol's transport on this machine: a Unix stream socket per
// interface, created by the wireguard-go engine that serves it.
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "internal/base/fd.hpp"
#include "internal/base/mutex.hpp"
#include "internal/platform/uapi.hpp"

namespace torvane::platform::uapi {
namespace {

constexpr size_t kMaxAnswer = 32u << 20;  // a device with thousands of peers stays far below
constexpr int kIoTimeoutSec = 10;
// send and recv calls per exchange at most; an answer at its largest size takes 4,096 reads.
constexpr int kMaxIoCalls = 8192;

Result<Fd> connectTo(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) return failf("uapi: socket path too long: {}", path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(systemError("uapi: socket", errno));
  timeval tv{kIoTimeoutSec, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    // A missing socket, or one left behind by an engine that died, means no such device.
    if (e == ENOENT || e == ECONNREFUSED) {
      return fail(Error(fmt::format("{}: {}", ErrDeviceNotFound.message(), path), ErrDeviceNotFound));
    }
    return fail(systemError(fmt::format("uapi: connect {}", path), e));
  }
  return fd;
}

// One request and its answer on a connection, which stays usable for the next exchange when
// this one succeeds. Every wait is bounded by the socket's time-outs, each loop by the sizes.
Result<std::string> exchangeOn(const Fd& fd, std::string_view request) {
  size_t sent = 0;
  for (int tries = 0; sent < request.size(); ++tries) {
    if (tries > kMaxIoCalls) return fail("uapi: write made no progress");
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("uapi: write", errno));
    }
    sent += static_cast<size_t>(n);
  }

  std::string answer;
  char buf[8192];
  for (int reads = 0; reads < kMaxIoCalls; ++reads) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("uapi: read", errno));
    }
    // The engine ends a connection only between exchanges: an end before the blank line
    // means the answer was cut (or never came, on a kept connection the engine dropped).
    if (n == 0) return fail(Error("uapi: the engine closed the connection before its answer ended"));
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > kMaxAnswer) return fail("uapi: answer too large");
    // No line of an answer is empty, so the first blank line ends it.
    if (answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "\n\n") == 0) return answer;
  }
  return fail("uapi: answer too long in coming");
}

class SocketClient final : public Client {
 public:
  explicit SocketClient(std::string dir) : dir_(std::move(dir)) {}

  Result<Device> device(const std::string& name) override {
    auto raw = keptGet(pathOf(name));
    if (!raw) return fail(raw.error());
    return deviceFromAnswer(*raw, name);
  }

  Status configureDevice(const std::string& name, const Config& cfg) override {
    return set(pathOf(name), formatConfig(cfg));
  }

  Status close() override {
    MutexLock lock(mu_);
    kept_ = Fd();
    keptPath_.clear();
    return ok();
  }

 private:
  std::string pathOf(std::string_view name) const { return fmt::format("{}/{}.sock", dir_, name); }

  // The device is read every second or so while connected (statistics, handshakes): the
  // engine serves any number of exchanges on one connection, so the reading keeps one
  // instead of connecting each time. A failed exchange on a kept connection (the engine
  // restarted, or dropped it) is tried once on a new one.
  Result<std::string> keptGet(const std::string& path) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (kept_.valid() && keptPath_ == path) {
      if (auto raw = exchangeOn(kept_, "get=1\n\n")) return raw;
    }
    kept_ = Fd();
    keptPath_.clear();
    auto fd = connectTo(path);
    if (!fd) return fail(fd.error());
    auto raw = exchangeOn(*fd, "get=1\n\n");
    if (!raw) return fail(raw.error());
    kept_ = std::move(*fd);
    keptPath_ = path;
    return raw;
  }

  const std::string dir_;
  Mutex mu_;
  Fd kept_ GUARDED_BY(mu_);
  std::string keptPath_ GUARDED_BY(mu_);
};

}  // namespace

Result<std::string> roundTrip(const std::string& path, std::string_view request) {
  auto fd = connectTo(path);
  if (!fd) return fail(fd.error());
  return exchangeOn(*fd, request);
}

std::string socketDir() { return "/var/run/wireguard"; }

std::string socketPath(std::string_view iface) { return fmt::format("{}/{}.sock", socketDir(), iface); }

Result<std::unique_ptr<Client>> newClient(std::string dir) {
  return std::unique_ptr<Client>(std::make_unique<SocketClient>(std::move(dir)));
}

}  // namespace torvane::platform::uapi
