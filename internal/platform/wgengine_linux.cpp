#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "internal/base/mutex.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/rawsend.hpp"
#include "internal/platform/uapi.hpp"
#include "internal/platform/wgengine.hpp"

namespace torvane::platform {
namespace {

// The engine's socket appears within tens of milliseconds, on the connect path; a probe
// of a missing socket is one failed connect, so a fine poll costs next to nothing.
constexpr auto kPollInterval = std::chrono::milliseconds(1);

Result<int> listenPortOf(std::string_view body) {
  for (const auto& line : text::split(body, "\n")) {
    constexpr std::string_view key = "listen_port=";
    if (std::string_view(line).substr(0, key.size()) == key) {
      int port = 0;
      for (char c : std::string_view(line).substr(key.size())) {
        if (c < '0' || c > '9' || port > 65535) return fail("engine reported a malformed listen port");
        port = port * 10 + (c - '0');
      }
      return port;
    }
  }
  return 0;
}

class ChildEngine final : public WgEngine {
 public:
  ChildEngine(std::string iface, process::Child child, WgEngineOptions opts)
      : iface_(std::move(iface)), sock_(uapi::socketPath(iface_)), child_(std::move(child)), opts_(std::move(opts)) {}

  ~ChildEngine() override { (void)close(); }

  std::string name() const override { return iface_; }

  Status ipcSet(std::string_view body) override { return uapi::set(sock_, body); }

  Result<std::string> ipcGet() override { return uapi::get(sock_); }

  // The engine rebinds whenever it is given a listen port, even the one it has.
  Status bindUpdate() override {
    auto port = currentPort();
    if (!port) return fail(port.error());
    return ipcSet(fmt::format("listen_port={}\n", *port));
  }

  Status sendRawUDP(std::span<const uint8_t> payload, const AddrPort& target) override {
    auto port = currentPort();
    if (!port) return fail(port.error());
    if (*port == 0) return fail("engine has no UDP listen port");
    return sendRawUdp(static_cast<uint16_t>(*port), target, payload);
  }

  std::optional<int> exited() override {
    MutexLock lock(mu_);
    if (closed_) return std::nullopt;
    return child_.wait(Duration::zero());
  }

  Status close() override {
    MutexLock lock(mu_);
    if (closed_) return ok();
    closed_ = true;
    child_.terminate(opts_.stopGrace);
    // A clean exit removes the socket; after a kill it stays behind, refusing connections.
    if (::access(sock_.c_str(), F_OK) == 0) {
      if (auto pr = uapi::probe(sock_); !pr && pr.error().is(uapi::ErrDeviceNotFound)) ::unlink(sock_.c_str());
    }
    return ok();
  }

 private:
  Result<int> currentPort() {
    auto body = ipcGet();
    if (!body) return fail(body.error());
    return listenPortOf(*body);
  }

  std::string iface_;
  std::string sock_;
  process::Child child_;
  WgEngineOptions opts_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace

Result<std::unique_ptr<WgEngine>> startWgEngine(const std::string& iface, const WgEngineOptions& opts) {
  if (auto st = validInterfaceName(iface); !st) return fail(st.error());
  std::string sock = uapi::socketPath(iface);
  if (uapi::probe(sock)) return failf("interface {} is already served by a running engine", iface);

  std::string program = opts.program;
  if (program.empty()) {
    auto found = process::lookPath("wireguard-go");
    if (!found) return fail("wireguard-go not found in PATH");
    program = *found;
  }
  process::Child::SpawnOptions so;
  so.env = {"WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=" + opts.logLevel};
  so.logFile = opts.logFile;
  so.parentDeathSignal = SIGTERM;
  // The kit forks such children from a thread that lives as long as the process, so the
  // parent-death signal stops the engine with the agent and not with the calling task.
  auto child = process::Child::spawn(program, {"-f", iface}, so);
  if (!child) return fail(wrap("start wireguard-go", child.error()));

  // Ready when the socket answers; a stale socket from a killed engine refuses until the
  // new engine replaces it.
  auto deadline = std::chrono::steady_clock::now() + opts.startTimeout;
  for (;;) {
    if (auto code = child->wait(Duration::zero())) {
      return failf("wireguard-go for {} exited with status {} before it was ready", iface, *code);
    }
    if (uapi::probe(sock)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      child->terminate(opts.stopGrace);
      return failf("wireguard-go for {} did not answer on {} within {}", iface, sock,
                   text::formatDuration(opts.startTimeout));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return std::unique_ptr<WgEngine>(std::make_unique<ChildEngine>(iface, std::move(*child), opts));
}

}  // namespace torvane::platform
