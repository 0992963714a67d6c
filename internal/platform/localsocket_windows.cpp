#include "internal/base/win32_windows.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/base/mutex.hpp"
#include "internal/platform/localsocket.hpp"

// The local channel as a named pipe in byte mode: one instance per connection, all I/O
// overlapped so that a deadline or shutdown() from another thread ends a wait at once.
namespace torvane::platform {
namespace {

constexpr auto kBusyRetry = std::chrono::milliseconds(10);
constexpr DWORD kPipeBuffer = 65536;
constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";

// A pipe name of its own for any other path (see kAgentPipeName).
std::string pipeNameFor(const std::string& path) {
  if (path.size() > kPipePrefix.size() && std::equal(kPipePrefix.begin(), kPipePrefix.end(), path.begin())) {
    return path;
  }
  std::string out = std::string(kPipePrefix) + "torvane-";
  for (char c : path) out += (c == '\\' || c == '/' || c == ':') ? '-' : c;
  return out;
}

Error pipeError(std::string_view what, DWORD code) {
  Error e = win32::systemError(what, code);
  if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED) {
    return Error(e.message(), ErrConnectionReset);
  }
  return e;
}

// Milliseconds left until the deadline: INFINITE without one, 0 once it has passed.
DWORD waitLimit(std::optional<TimePoint> deadline) {
  if (!deadline) return INFINITE;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::system_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<int64_t>(left.count(), INFINITE - 1));
}

win32::Handle newEvent() { return win32::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// The pipe's security descriptor, made once from the SDDL text and put on every instance.
class PipeSecurity {
 public:
  static Result<PipeSecurity> fromSddl(const std::string& sddl) {
    PipeSecurity s;
    if (sddl.empty()) return s;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win32::widen(sddl).c_str(), SDDL_REVISION_1,
                                                                &s.sd_, nullptr)) {
      return fail(win32::systemError("pipe security descriptor", ::GetLastError()));
    }
    return s;
  }
  PipeSecurity() = default;
  PipeSecurity(PipeSecurity&& o) noexcept : sd_(std::exchange(o.sd_, nullptr)) {}
  PipeSecurity& operator=(PipeSecurity&& o) noexcept {
    std::swap(sd_, o.sd_);
    return *this;
  }
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;
  ~PipeSecurity() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  // nullptr: the default list.
  SECURITY_ATTRIBUTES* attributes() {
    if (sd_ == nullptr) return nullptr;
    sa_ = {sizeof(SECURITY_ATTRIBUTES), sd_, FALSE};
    return &sa_;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

HANDLE createInstance(const std::wstring& name, PipeSecurity& security, bool first) {
  DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return ::CreateNamedPipeW(name.c_str(), open, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, security.attributes());
}

// Waits for an overlapped operation on h, or for `stop`, or for the deadline. The operation
// is cancelled and finished in the last two cases, so `ov` is free again when this returns.
enum class Waited { Done, Stopped, TimedOut };
Waited finish(HANDLE h, OVERLAPPED& ov, HANDLE stop, std::optional<TimePoint> deadline, DWORD& n, DWORD& err) {
  HANDLE both[2] = {ov.hEvent, stop};
  const DWORD w = ::WaitForMultipleObjects(stop != nullptr ? 2 : 1, both, FALSE, waitLimit(deadline));
  Waited how = Waited::Done;
  if (w != WAIT_OBJECT_0) {
    how = w == WAIT_TIMEOUT ? Waited::TimedOut : Waited::Stopped;
    ::CancelIoEx(h, &ov);
  }
  err = ::GetOverlappedResult(h, &ov, &n, TRUE) ? ERROR_SUCCESS : ::GetLastError();
  // Bytes that arrived before the cancel still count.
  if (how != Waited::Done && err == ERROR_SUCCESS) how = Waited::Done;
  return how;
}

}  // namespace

std::string agentSocketPath() {
  const char* v = std::getenv(kAgentSocketEnv);
  if (v != nullptr && *v != '\0') return v;
  return std::string(kAgentPipeName);
}

bool PeerCredentials::inGroup(uint32_t g) const {
  return gid == g || std::find(groups.begin(), groups.end(), g) != groups.end();
}

// ---- LocalConn ----

// The handle is closed by shutdown() once no read or write uses it any longer, so that the
// peer sees the hang-up at once (a pipe has no shutdown of its own); `busy` counts the calls
// inside, and a call that starts after the shutdown never touches the handle.
struct LocalConn::State {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  bool server = false;
  win32::Handle stop = newEvent();  // set by shutdown()
  std::atomic<int> busy{0};
  std::atomic<bool> shut{false};
  std::atomic<bool> closed{false};

  ~State() {
    if (!closed.exchange(true) && pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
  }
};

namespace {

struct InUse {
  explicit InUse(LocalConn::State& s) : s_(s) { s_.busy.fetch_add(1); }
  ~InUse() { s_.busy.fetch_sub(1); }
  LocalConn::State& s_;
};

std::unique_ptr<LocalConn::State> connState(HANDLE pipe, bool server) {
  auto s = std::make_unique<LocalConn::State>();
  s->pipe = pipe;
  s->server = server;
  return s;
}

}  // namespace

LocalConn::LocalConn(std::unique_ptr<State> s) : s_(std::move(s)) {}
LocalConn::LocalConn(LocalConn&&) noexcept = default;
LocalConn& LocalConn::operator=(LocalConn&&) noexcept = default;
LocalConn::~LocalConn() = default;

Result<size_t> LocalConn::read(char* buf, size_t n, std::optional<TimePoint> deadline) {
  InUse use(*s_);
  if (s_->shut.load()) return size_t{0};
  win32::Handle done = newEvent();
  OVERLAPPED ov{};
  ov.hEvent = done.get();
  DWORD got = 0, err = ERROR_SUCCESS;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, UINT32_MAX));
  if (!::ReadFile(s_->pipe, buf, want, nullptr, &ov)) {
    err = ::GetLastError();
    if (err != ERROR_IO_PENDING) {
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return size_t{0};
      return fail(pipeError("read", err));
    }
  }
  switch (finish(s_->pipe, ov, s_->stop.get(), deadline, got, err)) {
    case Waited::Stopped: return size_t{0};
    case Waited::TimedOut: return fail(ErrIOTimeout);
    case Waited::Done: break;
  }
  if (err == ERROR_SUCCESS || err == ERROR_MORE_DATA) return static_cast<size_t>(got);
  if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_OPERATION_ABORTED) return size_t{0};
  return fail(pipeError("read", err));
}

Status LocalConn::writeAll(std::string_view data, std::optional<TimePoint> deadline) {
  InUse use(*s_);
  win32::Handle done = newEvent();
  while (!data.empty()) {
    if (s_->shut.load()) return fail(Error("write: the connection was shut down", ErrConnectionReset));
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    ::ResetEvent(done.get());
    DWORD put = 0, err = ERROR_SUCCESS;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), kPipeBuffer));
    if (!::WriteFile(s_->pipe, data.data(), chunk, nullptr, &ov)) {
      err = ::GetLastError();
      if (err != ERROR_IO_PENDING) return fail(pipeError("write", err));
    }
    switch (finish(s_->pipe, ov, s_->stop.get(), deadline, put, err)) {
      case Waited::Stopped: return fail(Error("write: the connection was shut down", ErrConnectionReset));
      case Waited::TimedOut: return fail(ErrIOTimeout);
      case Waited::Done: break;
    }
    if (err != ERROR_SUCCESS) return fail(pipeError("write", err));
    data.remove_prefix(put);
  }
  return ok();
}

void LocalConn::shutdown() {
  if (!s_ || s_->shut.exchange(true)) return;
  ::SetEvent(s_->stop.get());
  // Calls inside see the stop event at once; wait for them to leave the handle.
  while (s_->busy.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!s_->closed.exchange(true)) {
    if (s_->server) ::DisconnectNamedPipe(s_->pipe);
    ::CloseHandle(s_->pipe);
  }
}

Status LocalConn::closeWrite() { return fail(Error("shutdown: a pipe has no half-close")); }

namespace {

// A SID as a uid: 0 for LocalSystem (the root of Windows), else its last part (the account's
// relative id), which is what tells accounts of one machine apart.
uint32_t uidOf(PSID sid) {
  if (::IsWellKnownSid(sid, WinLocalSystemSid)) return 0;
  const UCHAR parts = *::GetSidSubAuthorityCount(sid);
  return parts == 0 ? UINT32_MAX : static_cast<uint32_t>(*::GetSidSubAuthority(sid, parts - 1U));
}

template <class T>
Result<std::vector<unsigned char>> tokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<unsigned char> buf(std::max<DWORD>(size, sizeof(T)));
  if (!::GetTokenInformation(token, what, buf.data(), static_cast<DWORD>(buf.size()), &size)) {
    return fail(win32::systemError("peer token", ::GetLastError()));
  }
  return buf;
}

// The client as its process token says: the user, and the administrators group (as its
// relative id) when the token has it enabled, i.e. when the client runs elevated.
Result<PeerCredentials> clientOf(ULONG pid) {
  PeerCredentials pc;
  pc.pid = static_cast<int32_t>(pid);
  win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return fail(win32::systemError("peer process", ::GetLastError()));
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return fail(win32::systemError("peer token", ::GetLastError()));
  win32::Handle token(raw);
  auto user = tokenInfo<TOKEN_USER>(token.get(), TokenUser);
  if (!user) return fail(user.error());
  pc.uid = pc.gid = uidOf(reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid);
  auto groups = tokenInfo<TOKEN_GROUPS>(token.get(), TokenGroups);
  if (!groups) return fail(groups.error());
  const auto* g = reinterpret_cast<TOKEN_GROUPS*>(groups->data());
  for (DWORD i = 0; i < g->GroupCount; ++i) {
    if ((g->Groups[i].Attributes & SE_GROUP_ENABLED) && ::IsWellKnownSid(g->Groups[i].Sid, WinBuiltinAdministratorsSid)) {
      pc.groups.push_back(DOMAIN_ALIAS_RID_ADMINS);
    }
  }
  return pc;
}

// The server as the pipe's owner: whoever created the instance (a client may not read a
// service's process token, but it may read the owner of what it opened).
Result<PeerCredentials> serverOf(HANDLE pipe, ULONG pid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD err = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                      nullptr, &sd);
  if (err != ERROR_SUCCESS) return fail(win32::systemError("pipe owner", err));
  PeerCredentials pc;
  pc.pid = static_cast<int32_t>(pid);
  pc.uid = pc.gid = owner != nullptr ? uidOf(owner) : UINT32_MAX;
  ::LocalFree(sd);
  return pc;
}

}  // namespace

Result<PeerCredentials> LocalConn::peerCredentials() const {
  ULONG pid = 0;
  const BOOL got = s_->server ? ::GetNamedPipeClientProcessId(s_->pipe, &pid) : ::GetNamedPipeServerProcessId(s_->pipe, &pid);
  if (!got) return fail(win32::systemError("peer process", ::GetLastError()));
  return s_->server ? clientOf(pid) : serverOf(s_->pipe, pid);
}

bool LocalConn::waitHangup(const Waker& wake) const {
  // A pipe reports its peer's end only to a read or a peek; peek without taking anything.
  for (;;) {
    {
      InUse use(*s_);
      if (s_->shut.load()) return false;
      DWORD avail = 0;
      if (!::PeekNamedPipe(s_->pipe, nullptr, 0, nullptr, &avail, nullptr)) {
        const DWORD err = ::GetLastError();
        return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA;
      }
    }
    if (::WaitForSingleObject(reinterpret_cast<HANDLE>(wake.waitable().native()), 20) == WAIT_OBJECT_0) return false;
  }
}

// ---- LocalListener ----

// One instance waits for the next client at all times; accept() hands it out and puts a new
// one in its place before it returns, so that the name never disappears while listening.
struct LocalListener::State {
  std::wstring name;
  PipeSecurity security;
  win32::Handle connected = newEvent();  // the waiting instance's overlapped event
  win32::Handle closing = newEvent();    // set by close()
  Mutex mu;
  HANDLE waiting GUARDED_BY(mu) = INVALID_HANDLE_VALUE;
  OVERLAPPED ov GUARDED_BY(mu){};

  ~State() {
    MutexLock lock(mu);
    if (waiting != INVALID_HANDLE_VALUE) ::CloseHandle(waiting);
  }
};

LocalListener::LocalListener(std::string path, std::unique_ptr<State> s) : path_(std::move(path)), s_(std::move(s)) {}

LocalListener::~LocalListener() { close(); }

Result<std::unique_ptr<LocalListener>> LocalListener::listen(const std::string& path, ListenOptions opts) {
  auto state = std::make_unique<State>();
  state->name = win32::widen(pipeNameFor(path));
  auto security = PipeSecurity::fromSddl(opts.sddl);
  if (!security) return fail(wrap(fmt::format("listen {}", path), security.error()));
  state->security = std::move(*security);
  // The exclusive first instance refuses a taken name on Windows; Wine lets it through, and
  // asking whether the name answers (which takes no instance from its server) refuses it
  // there too.
  if (::WaitNamedPipeW(state->name.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return fail(Error(fmt::format("listen {}: address already in use", path), ErrAddressInUse));
  }
  HANDLE first = createInstance(state->name, state->security, true);
  if (first == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // The first instance is exclusive: another server holds the name.
    if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) {
      return fail(Error(fmt::format("listen {}: address already in use", path), ErrAddressInUse));
    }
    return fail(win32::systemError(fmt::format("listen {}", path), err));
  }
  {
    MutexLock lock(state->mu);
    state->waiting = first;
  }
  return std::unique_ptr<LocalListener>(new LocalListener(path, std::move(state)));
}

Result<LocalConn> LocalListener::accept() {
  for (;;) {
    if (closed_.load()) return fail(ErrListenerClosed);
    HANDLE pipe;
    DWORD err = ERROR_SUCCESS;
    {
      MutexLock lock(s_->mu);
      if (s_->waiting == INVALID_HANDLE_VALUE) {
        // The last replacement failed; try again.
        s_->waiting = createInstance(s_->name, s_->security, false);
        if (s_->waiting == INVALID_HANDLE_VALUE) return fail(win32::systemError("accept", ::GetLastError()));
      }
      pipe = s_->waiting;
      s_->ov = OVERLAPPED{};
      s_->ov.hEvent = s_->connected.get();
      ::ResetEvent(s_->connected.get());
      if (!::ConnectNamedPipe(pipe, &s_->ov)) err = ::GetLastError();
    }
    if (err == ERROR_IO_PENDING) {
      HANDLE both[2] = {s_->connected.get(), s_->closing.get()};
      const DWORD w = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
      MutexLock lock(s_->mu);
      if (w != WAIT_OBJECT_0 || s_->waiting != pipe) {
        // close() cancelled the wait and closed the instance.
        return fail(ErrListenerClosed);
      }
      DWORD unused = 0;
      err = ::GetOverlappedResult(pipe, &s_->ov, &unused, FALSE) ? ERROR_SUCCESS : ::GetLastError();
    }
    if (err != ERROR_SUCCESS && err != ERROR_PIPE_CONNECTED) {
      // A client that came and went before the connect finished: the instance is reused.
      if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE) {
        ::DisconnectNamedPipe(pipe);
        continue;
      }
      if (closed_.load()) return fail(ErrListenerClosed);
      return fail(win32::systemError("accept", err));
    }
    MutexLock lock(s_->mu);
    if (s_->waiting != pipe) return fail(ErrListenerClosed);
    s_->waiting = closed_.load() ? INVALID_HANDLE_VALUE : createInstance(s_->name, s_->security, false);
    return LocalConn(connState(pipe, true));
  }
}

void LocalListener::close() {
  if (closed_.exchange(true)) return;
  ::SetEvent(s_->closing.get());
  // The name goes with the waiting instance, so that the next server can take it at once.
  MutexLock lock(s_->mu);
  if (s_->waiting != INVALID_HANDLE_VALUE) {
    ::CancelIoEx(s_->waiting, nullptr);
    ::CloseHandle(s_->waiting);
    s_->waiting = INVALID_HANDLE_VALUE;
  }
}

Waker::Waker() : h_(SysHandle::fromNative(reinterpret_cast<std::intptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr)))) {
  if (h_.native() == 0) h_ = SysHandle();
}

Waker::~Waker() {
  if (h_.valid()) ::CloseHandle(reinterpret_cast<HANDLE>(h_.native()));
}

void Waker::wake() {
  if (h_.valid()) ::SetEvent(reinterpret_cast<HANDLE>(h_.native()));
}

bool listenerEnforcesAccessList() { return true; }

// ---- dial ----

Result<LocalConn> dialLocal(const std::string& path, TimePoint deadline) {
  const std::wstring name = win32::widen(pipeNameFor(path));
  for (;;) {
    // Identification only: the server may learn who we are, never act as us.
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) return LocalConn(connState(h, false));
    const DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY) return fail(win32::systemError(fmt::format("connect {}", path), err));
    auto now = std::chrono::system_clock::now();
    if (now >= deadline) return fail(Error(fmt::format("connect {}: {}", path, ErrSocketBusy.message()), ErrSocketBusy));
    std::this_thread::sleep_for(std::min<Duration>(kBusyRetry, deadline - now));
  }
}

Result<uint32_t> lookupGroupID(const std::string& name) {
  // A group's relative id, as peerCredentials reports the groups.
  unsigned char sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  wchar_t domain[256];
  DWORD domainSize = static_cast<DWORD>(std::size(domain));
  SID_NAME_USE use;
  if (!::LookupAccountNameW(nullptr, win32::widen(name).c_str(), sid, &sidSize, domain, &domainSize, &use) ||
      (use != SidTypeGroup && use != SidTypeAlias && use != SidTypeWellKnownGroup)) {
    return fail(Error(fmt::format("look up group {}: no such group", name), ErrNotExist));
  }
  return uidOf(sid);
}

}  // namespace torvane::platform
