// The configuration protocol's transport on Windows: wireguard-go serves each interface on
// the named pipe \\.\pipe\ProtectedPrefix\Administrators\WireGuard\<iface>. Only
// Administrators may create pipes under ProtectedPrefix, and the client checks the server
// anyway before it sends a private key: the pipe must be served by LocalSystem or
// Administrators (its owner), by an engine this agent started, or by this process.
#include "internal/base/win32_windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "internal/base/mutex.hpp"
#include "internal/platform/localsocket.hpp"
#include "internal/platform/uapi.hpp"
#include "internal/platform/uapi_windows.hpp"

namespace torvane::platform::uapi {
namespace {

constexpr size_t kMaxAnswer = 32u << 20;  // a device with thousands of peers stays far below
constexpr auto kIoTimeout = std::chrono::seconds(10);
// peerCredentials reports an owner SID by its last part: LocalSystem as 0, the builtin
// Administrators group (S-1-5-32-544) as its relative id. Accounts' ids start at 1000.
constexpr uint32_t kLocalSystemUid = 0;
constexpr uint32_t kAdministratorsRid = DOMAIN_ALIAS_RID_ADMINS;

Mutex enginesMu;
std::set<uint32_t> engines GUARDED_BY(enginesMu);

bool isEngineProcess(uint32_t pid) {
  MutexLock lock(enginesMu);
  return engines.contains(pid);
}

Status checkServer(const LocalConn& conn, const std::string& path) {
  auto peer = conn.peerCredentials();
  if (peer) {
    const auto pid = static_cast<uint32_t>(peer->pid);
    if (pid == ::GetCurrentProcessId() || isEngineProcess(pid)) return ok();
    if (peer->uid == kLocalSystemUid || peer->uid == kAdministratorsRid) return ok();
    return failf("uapi: {} is served by process {}, which is neither an engine of ours nor the system's", path, pid);
  }
  return fail(wrap(fmt::format("uapi: check the server of {}", path), peer.error()));
}

}  // namespace

Result<std::string> roundTrip(const std::string& path, std::string_view request) {
  const TimePoint deadline = std::chrono::system_clock::now() + kIoTimeout;
  auto conn = dialLocal(path, deadline);
  if (!conn) {
    // No instance of the pipe: no engine serves that interface.
    if (errors::is(conn.error(), ErrNotExist)) {
      return fail(Error(fmt::format("{}: {}", ErrDeviceNotFound.message(), path), ErrDeviceNotFound));
    }
    return fail(wrap("uapi", conn.error()));
  }
  if (auto st = checkServer(*conn, path); !st) return fail(st.error());
  if (auto st = conn->writeAll(request, deadline); !st) return fail(wrap("uapi: write", st.error()));

  std::string answer;
  char buf[8192];
  // Bounded by the deadline (every read ends by then) and by the answer's size cap.
  for (;;) {
    auto n = conn->read(buf, sizeof buf, deadline);
    if (!n) return fail(wrap("uapi: read", n.error()));
    if (*n == 0) break;
    answer.append(buf, *n);
    if (answer.size() > kMaxAnswer) return fail("uapi: answer too large");
    // No line of an answer is empty, so the first blank line ends it.
    if (answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "\n\n") == 0) break;
  }
  return answer;
}

void trustEngineProcess(uint32_t pid) {
  MutexLock lock(enginesMu);
  engines.insert(pid);
}

void forgetEngineProcess(uint32_t pid) {
  MutexLock lock(enginesMu);
  engines.erase(pid);
}

std::string socketDir() { return R"(\\.\pipe\ProtectedPrefix\Administrators\WireGuard)"; }

namespace {

// A pipe connection per exchange: each is checked for its server before anything is sent.
class PipeClient final : public Client {
 public:
  explicit PipeClient(std::string dir) : dir_(std::move(dir)) {}

  Result<Device> device(const std::string& name) override {
    auto raw = roundTrip(pathOf(name), "get=1\n\n");
    if (!raw) return fail(raw.error());
    return deviceFromAnswer(*raw, name);
  }

  Status configureDevice(const std::string& name, const Config& cfg) override {
    return set(pathOf(name), formatConfig(cfg));
  }

  Status close() override { return ok(); }

 private:
  std::string pathOf(std::string_view name) const { return fmt::format("{}\\{}", dir_, name); }

  const std::string dir_;
};

}  // namespace

Result<std::unique_ptr<Client>> newClient(std::string dir) {
  return std::unique_ptr<Client>(std::make_unique<PipeClient>(std::move(dir)));
}

std::string socketPath(std::string_view iface) { return fmt::format("{}\\{}", socketDir(), iface); }

}  // namespace torvane::platform::uapi
