// The user-space WireGuard engine on Windows: a supervised `wireguard-go.exe <iface>` child.
// It creates the Wintun adapter, owns the UDP socket and serves the configuration protocol
// on \\.\pipe\ProtectedPrefix\Administrators\WireGuard\<iface>, which this handle speaks
// through the configuration client's pipe transport. The child sits in a job that is killed
// with the agent, so an engine never outlives it.
#include "internal/base/win32_windows.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "internal/base/mutex.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/uapi.hpp"
#include "internal/platform/uapi_windows.hpp"
#include "internal/platform/wgengine.hpp"

namespace torvane::platform {
namespace {

constexpr std::string_view kEngineProgram = "wireguard-go.exe";
// A probe of a pipe that is not there yet fails at once; Windows' timer ticks every ~15 ms,
// so a finer poll would only spin.
constexpr auto kPollInterval = std::chrono::milliseconds(15);

class ChildEngine final : public WgEngine {
 public:
  ChildEngine(std::string iface, process::Child child, WgEngineOptions opts)
      : iface_(std::move(iface)),
        pipe_(uapi::socketPath(iface_)),
        pid_(static_cast<uint32_t>(child.pid())),
        child_(std::move(child)),
        opts_(std::move(opts)) {}

  ~ChildEngine() override { (void)close(); }

  std::string name() const override { return iface_; }

  Status ipcSet(std::string_view body) override { return uapi::set(pipe_, body); }

  Result<std::string> ipcGet() override { return uapi::get(pipe_); }

  // The engine rebinds whenever it is given a listen port, even the one it has.
  Status bindUpdate() override {
    auto body = ipcGet();
    if (!body) return fail(body.error());
    auto dev = uapi::parseDevice(*body);
    if (!dev) return fail(dev.error());
    return ipcSet(fmt::format("listen_port={}\n", dev->listenPort));
  }

  // Windows lets no second socket send from a port the engine holds (the raw-socket route of
  // Linux cannot choose a UDP source port there), so the datagram has to come from the
  // engine itself, which its configuration protocol does not offer.
  Status sendRawUDP(std::span<const uint8_t>, const AddrPort&) override {
    return fail("sending from the engine's UDP port needs the engine inside the agent on Windows");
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
    // A console break lets the engine remove its adapter; the job's kill follows the grace.
    child_.terminate(opts_.stopGrace);
    uapi::forgetEngineProcess(pid_);
    return ok();
  }

 private:
  std::string iface_;
  std::string pipe_;
  uint32_t pid_;
  Mutex mu_;
  process::Child child_ GUARDED_BY(mu_);
  WgEngineOptions opts_;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace

Result<std::unique_ptr<WgEngine>> startWgEngine(const std::string& iface, const WgEngineOptions& opts) {
  if (auto st = validInterfaceName(iface); !st) return fail(st.error());
  const std::string pipe = uapi::socketPath(iface);
  if (uapi::probe(pipe)) return failf("interface {} is already served by a running engine", iface);

  std::string program = opts.program;
  if (program.empty()) {
    auto found = process::lookPath(std::string(kEngineProgram));
    if (!found) return failf("{} not found in PATH", kEngineProgram);
    program = *found;
  }
  process::Child::SpawnOptions so;
  so.env = {"LOG_LEVEL=" + opts.logLevel};
  so.logFile = opts.logFile;
  // Any non-zero value puts the engine in a job that ends with the agent.
  so.parentDeathSignal = SIGTERM;
  // On Windows the engine always stays in the foreground and takes the name as its one argument.
  auto child = process::Child::spawn(program, {iface}, so);
  if (!child) return fail(wrap("start wireguard-go", child.error()));
  const auto pid = static_cast<uint32_t>(child->pid());
  // Trusted from before its first answer: the pipe's server is checked on every exchange.
  uapi::trustEngineProcess(pid);

  auto deadline = std::chrono::steady_clock::now() + opts.startTimeout;
  // Bounded by the deadline: every pass either returns or sleeps one poll interval.
  for (;;) {
    if (auto code = child->wait(Duration::zero())) {
      uapi::forgetEngineProcess(pid);
      return failf("wireguard-go for {} exited with status {} before it was ready", iface, *code);
    }
    if (uapi::probe(pipe)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      child->terminate(opts.stopGrace);
      uapi::forgetEngineProcess(pid);
      return failf("wireguard-go for {} did not answer on {} within {}", iface, pipe,
                   text::formatDuration(opts.startTimeout));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return std::unique_ptr<WgEngine>(std::make_unique<ChildEngine>(iface, std::move(*child), opts));
}

}  // namespace torvane::platform
