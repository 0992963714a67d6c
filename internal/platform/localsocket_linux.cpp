#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/fd.hpp"
#include "internal/platform/localsocket.hpp"
#include "internal/platform/paths.hpp"
#include "internal/platform/syserror_linux.hpp"

namespace torvane::platform {
namespace {

constexpr auto kBusyRetry = std::chrono::milliseconds(10);

// The system's text, with the kind a caller branches on where the peer went away.
Error connError(int err, const char* what) {
  Error e = osError(err, "{}", what);
  if (err == EPIPE || err == ECONNRESET) return Error(e.message(), ErrConnectionReset);
  return e;
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return failf("invalid socket path {:?}", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Milliseconds left until the deadline for poll(): -1 without one, 0 once it has passed.
int pollTimeout(std::optional<TimePoint> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::system_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
}

// Waits until fd is ready for `events` or the deadline passes (ErrIOTimeout).
Status waitReady(int fd, short events, std::optional<TimePoint> deadline) {
  if (!deadline) return ok();
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, pollTimeout(deadline));
    if (n > 0) return ok();
    if (n == 0) return fail(ErrIOTimeout);
    if (errno != EINTR) return fail(osError(errno, "poll"));
  }
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The socket's folder: created 0755 when missing. The default folder must be root's and
// writable by nobody else, or another user could swap the socket for one of their own.
Status prepareFolder(const std::string& path) {
  std::string dir = parentOf(path);
  if (::mkdir(dir.c_str(), 0755) == 0) {
    if (::chmod(dir.c_str(), 0755) != 0) return fail(osError(errno, "chmod {}", dir));
  } else if (errno != EEXIST) {
    return fail(osError(errno, "mkdir {}", dir));
  }
  if (path == kDefaultAgentSocketPath && ::geteuid() == 0) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(osError(errno, "stat {}", dir));
    if (!S_ISDIR(st.st_mode)) return failf("socket folder {} is not a folder", dir);
    if (st.st_uid != 0 || st.st_gid != 0) {
      if (::lchown(dir.c_str(), 0, 0) != 0) return fail(osError(errno, "chown {}", dir));
    }
    if ((st.st_mode & 07777) != 0755 && ::chmod(dir.c_str(), 0755) != 0) {
      return fail(osError(errno, "chmod {}", dir));
    }
  }
  return ok();
}

// The first folder on the way to path that this process may not search, if any. connect()
// reports EACCES alike for such a folder and for the socket file itself; only the second is
// the server's to decide.
std::optional<std::string> unsearchableFolder(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) return dir;
  }
  return std::nullopt;
}

// A socket file at the path: is a server answering on it? Refused means it was left behind.
bool liveServerAt(const sockaddr_un& addr) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return true;  // cannot tell: do not remove anything
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  return errno != ECONNREFUSED && errno != ENOENT;
}

std::vector<uint32_t> groupsFromProc(int32_t pid) {
  std::vector<uint32_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Groups:")) continue;
    std::istringstream words(line.substr(7));
    uint64_t g = 0;
    while (words >> g) out.push_back(static_cast<uint32_t>(g));
    break;
  }
  return out;
}

}  // namespace

std::string agentSocketPath() {
  const char* v = std::getenv(kAgentSocketEnv);
  if (v != nullptr && *v != '\0') return v;
  const char* pd = std::getenv("PROGRAMDATA");
  if (pd != nullptr && *pd != '\0') return agentDataPath(kAgentSocketName);
  return std::string(kDefaultAgentSocketPath);
}

bool PeerCredentials::inGroup(uint32_t g) const {
  return gid == g || std::find(groups.begin(), groups.end(), g) != groups.end();
}

// ---- LocalConn ----

struct LocalConn::State {
  Fd fd;
  // The socket's receive timeout as last set; zero: none, the system's default.
  std::chrono::microseconds recvTimeout{0};
};

LocalConn::LocalConn(std::unique_ptr<State> s) : s_(std::move(s)) {}
LocalConn::LocalConn(LocalConn&&) noexcept = default;
LocalConn& LocalConn::operator=(LocalConn&&) noexcept = default;
LocalConn::~LocalConn() = default;

namespace {
std::unique_ptr<LocalConn::State> connState(Fd fd) { return std::make_unique<LocalConn::State>(std::move(fd)); }
}  // namespace

namespace {
// How far a receive timeout already set may fall short of a read's deadline and still serve
// it: each request's read asks for nearly the same wait, and setting it costs a system call.
constexpr std::chrono::microseconds kRecvTimeoutSlack = std::chrono::milliseconds(500);

Status setRecvTimeout(LocalConn::State& s, std::chrono::microseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000000);
  if (::setsockopt(s.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(osError(errno, "read"));
  s.recvTimeout = t;
  return ok();
}
}  // namespace

// Waits in recv itself under a receive timeout rather than in a poll before it: one system
// call per message instead of two. The timeout set never reaches past the deadline; a wait
// it ends early is resumed.
Result<size_t> LocalConn::read(char* buf, size_t n, std::optional<TimePoint> deadline) {
  for (;;) {
    int flags = 0;
    std::chrono::microseconds want{0};
    if (deadline) {
      want = std::chrono::floor<std::chrono::microseconds>(*deadline - std::chrono::system_clock::now());
      // Past the deadline, what has already arrived is still taken.
      if (want.count() <= 0) flags = MSG_DONTWAIT;
    }
    const bool keep = deadline ? (flags != 0 || (s_->recvTimeout.count() > 0 && s_->recvTimeout <= want &&
                                                 want - s_->recvTimeout <= kRecvTimeoutSlack))
                               : s_->recvTimeout.count() == 0;
    if (!keep) {
      if (auto st = setRecvTimeout(*s_, want); !st) return fail(st.error());
    }
    ssize_t got = ::recv(s_->fd.get(), buf, n, flags);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (flags != 0) return fail(ErrIOTimeout);
      continue;  // the timeout ran out: the deadline decides above
    }
    return fail(connError(errno, "read"));
  }
}

Status LocalConn::writeAll(std::string_view data, std::optional<TimePoint> deadline) {
  // The socket's buffer nearly always has room for an answer: send first and wait for room
  // only when it is full, which saves a poll per message.
  while (!data.empty()) {
    ssize_t put = ::send(s_->fd.get(), data.data(), data.size(), MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return fail(connError(errno, "write"));
      if (auto st = waitReady(s_->fd.get(), POLLOUT, deadline); !st) return st;
      continue;
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return ok();
}

void LocalConn::shutdown() {
  if (s_ && s_->fd.valid()) ::shutdown(s_->fd.get(), SHUT_RDWR);
}

Result<PeerCredentials> LocalConn::peerCredentials() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(s_->fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail(osError(errno, "peer credentials"));
  }
  PeerCredentials pc;
  pc.uid = cred.uid;
  pc.gid = cred.gid;
  pc.pid = cred.pid;
  // The groups the peer had when it connected; /proc only when the kernel cannot say (it
  // shows the process as it is now, which is second best).
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(s_->fd.get(), SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      pc.groups.assign(groups.begin(), groups.end());
      return pc;
    }
    if (errno != ERANGE) break;
    groups.resize(glen / sizeof(gid_t) + 1);
  }
  if (pc.pid > 0) pc.groups = groupsFromProc(pc.pid);
  return pc;
}

Status LocalConn::closeWrite() {
  if (::shutdown(s_->fd.get(), SHUT_WR) != 0) return fail(osError(errno, "shutdown"));
  return ok();
}

bool LocalConn::waitHangup(const Waker& wake) const {
  const int wakeFd = static_cast<int>(wake.waitable().native());
  for (;;) {
    pollfd p[2] = {{s_->fd.get(), 0, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    if (p[1].revents != 0) return false;
  }
}

// ---- LocalListener ----

struct LocalListener::State {
  Fd fd;
  Fd wake;  // eventfd, readable once close() was called
  uint64_t dev = 0, ino = 0;  // the socket file this listener made
};

LocalListener::LocalListener(std::string path, std::unique_ptr<State> s) : path_(std::move(path)), s_(std::move(s)) {}

LocalListener::~LocalListener() { close(); }

Result<std::unique_ptr<LocalListener>> LocalListener::listen(const std::string& path, ListenOptions opts) {
  auto addr = socketAddress(path);
  if (!addr) return fail(addr.error());
  if (auto st = prepareFolder(path); !st) return fail(st.error());

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(osError(errno, "socket"));
  const auto* sa = reinterpret_cast<const sockaddr*>(&*addr);
  if (::bind(fd.get(), sa, sizeof *addr) != 0) {
    if (errno != EADDRINUSE) return fail(osError(errno, "bind {}", path));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || liveServerAt(*addr)) {
      return fail(Error(fmt::format("bind {}: address already in use", path), ErrAddressInUse));
    }
    // Left behind by a server that died without cleaning up.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(osError(errno, "remove stale socket {}", path));
    if (::bind(fd.get(), sa, sizeof *addr) != 0) {
      if (errno == EADDRINUSE) return fail(Error(fmt::format("bind {}: address already in use", path), ErrAddressInUse));
      return fail(osError(errno, "bind {}", path));
    }
  }
  // Anyone may connect; the server admits by the peer's credentials.
  if (::chmod(path.c_str(), 0666) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return fail(osError(e, "chmod {}", path));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(osError(errno, "stat {}", path));
  if (::listen(fd.get(), opts.backlog) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return fail(osError(e, "listen {}", path));
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    int e = errno;
    ::unlink(path.c_str());
    return fail(osError(e, "eventfd"));
  }
  auto state = std::make_unique<State>(
      State{std::move(fd), std::move(wake), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  return std::unique_ptr<LocalListener>(new LocalListener(path, std::move(state)));
}

Result<LocalConn> LocalListener::accept() {
  for (;;) {
    if (closed_.load()) return fail(ErrListenerClosed);
    pollfd p[2] = {{s_->fd.get(), POLLIN, 0}, {s_->wake.get(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError(errno, "accept"));
    }
    if (closed_.load() || p[1].revents != 0) return fail(ErrListenerClosed);
    if (p[0].revents == 0) continue;
    int c = ::accept4(s_->fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return LocalConn(connState(Fd(c)));
    // The client may have given up between poll and accept.
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
    return fail(osError(errno, "accept"));
  }
}

void LocalListener::close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  if (s_->wake.valid()) (void)!::write(s_->wake.get(), &one, sizeof one);
  // Only our own socket file: a later server may already have bound the path anew.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == s_->dev &&
      static_cast<uint64_t>(st.st_ino) == s_->ino) {
    ::unlink(path_.c_str());
  }
}

Waker::Waker() : h_(SysHandle::fromNative(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {}

Waker::~Waker() {
  if (h_.valid()) ::close(static_cast<int>(h_.native()));
}

void Waker::wake() {
  uint64_t one = 1;
  if (h_.valid()) (void)!::write(static_cast<int>(h_.native()), &one, sizeof one);
}

bool listenerEnforcesAccessList() { return false; }

// ---- dial ----

Result<LocalConn> dialLocal(const std::string& path, TimePoint deadline) {
  auto addr = socketAddress(path);
  if (!addr) return fail(addr.error());
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return fail(osError(errno, "socket"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(osError(errno, "fcntl"));
      return LocalConn(connState(std::move(fd)));
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EACCES) {
      if (auto dir = unsearchableFolder(path)) {
        return fail(Error(fmt::format("connect {}: permission denied: the folder {} on its way does not let this user in",
                                      path, *dir),
                          ErrSocketFolderDenied));
      }
    }
    if (err != EAGAIN) return fail(osError(err, "connect {}", path));
    auto now = std::chrono::system_clock::now();
    if (now >= deadline) return fail(Error(fmt::format("connect {}: {}", path, ErrSocketBusy.message()), ErrSocketBusy));
    std::this_thread::sleep_for(std::min<Duration>(kBusyRetry, deadline - now));
  }
}

Result<uint32_t> lookupGroupID(const std::string& name) {
  std::vector<char> buf(4096);
  for (;;) {
    group gr{};
    group* out = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &out);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return fail(osError(rc, "look up group {}", name));
    if (out == nullptr) return fail(Error(fmt::format("look up group {}: no such group", name), ErrNotExist));
    return static_cast<uint32_t>(gr.gr_gid);
  }
}

}  // namespace torvane::platform
