#include "internal/platform/wgengine.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "internal/base/mutex.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/uapi.hpp"
#include "internal/platform/wgengine_sys.hpp"

namespace torvane::platform {
namespace {

// Linux's IFNAMSIZ - 1; Windows would take longer adapter names, but one rule keeps a
// configuration valid on both.
constexpr size_t kMaxIfaceName = 15;

}  // namespace

Status validInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxIfaceName) {
    return failf("invalid interface name {}: must be 1 to {} bytes", text::quote(name), kMaxIfaceName);
  }
  if (name[0] == '-' || name == "." || name == "..") {
    return failf("invalid interface name {}", text::quote(name));
  }
  for (char c : name) {
    bool okChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-' || c == '=' || c == '+';
    if (!okChar) return failf("invalid interface name {}", text::quote(name));
  }
  return ok();
}

namespace {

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
      : iface_(std::move(iface)),
        endpoint_(uapi::socketPath(iface_)),
        pid_(static_cast<uint32_t>(child.pid())),
        child_(std::move(child)),
        opts_(std::move(opts)) {}

  ~ChildEngine() override { (void)close(); }

  std::string name() const override { return iface_; }

  Status ipcSet(std::string_view body) override { return uapi::set(endpoint_, body); }

  Result<std::string> ipcGet() override { return uapi::get(endpoint_); }

  // The engine rebinds whenever it is given a listen port, even the one it has.
  Status bindUpdate() override {
    auto port = currentPort();
    if (!port) return fail(port.error());
    return ipcSet(fmt::format("listen_port={}\n", *port));
  }

  Status sendRawUDP(std::span<const uint8_t> payload, const AddrPort& target) override {
    return engine::sendFromEnginePort([this] { return currentPort(); }, target, payload);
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
    engine::release(pid_);
    engine::sweepEndpoint(endpoint_);
    return ok();
  }

 private:
  Result<int> currentPort() {
    auto body = ipcGet();
    if (!body) return fail(body.error());
    return listenPortOf(*body);
  }

  const std::string iface_;
  const std::string endpoint_;
  const uint32_t pid_;
  Mutex mu_;
  process::Child child_ GUARDED_BY(mu_);
  const WgEngineOptions opts_;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Ready when the endpoint answers; a stale endpoint of a killed engine refuses until the new
// engine replaces it. Bounded by the start's limit: every pass returns or sleeps one interval.
Status awaitEngine(const std::string& iface, const std::string& endpoint, process::Child& child,
                   const WgEngineOptions& opts) {
  const auto deadline = std::chrono::steady_clock::now() + opts.startTimeout;
  for (;;) {
    if (auto code = child.wait(Duration::zero())) {
      return failf("wireguard-go for {} exited with status {} before it was ready", iface, *code);
    }
    if (uapi::probe(endpoint)) return ok();
    if (std::chrono::steady_clock::now() >= deadline) {
      child.terminate(opts.stopGrace);
      return failf("wireguard-go for {} did not answer on {} within {}", iface, endpoint,
                   text::formatDuration(opts.startTimeout));
    }
    std::this_thread::sleep_for(engine::kPollInterval);
  }
}

}  // namespace

Result<std::unique_ptr<WgEngine>> startWgEngine(const std::string& iface, const WgEngineOptions& opts) {
  if (auto st = validInterfaceName(iface); !st) return fail(st.error());
  const std::string endpoint = uapi::socketPath(iface);
  if (uapi::probe(endpoint)) return failf("interface {} is already served by a running engine", iface);

  std::string program = opts.program;
  if (program.empty()) {
    auto found = process::lookPath(std::string(engine::kProgram));
    if (!found) return failf("{} not found in PATH", engine::kProgram);
    program = *found;
  }
  auto child = process::Child::spawn(program, engine::arguments(iface), engine::spawnOptions(opts));
  if (!child) return fail(wrap("start wireguard-go", child.error()));
  const auto pid = static_cast<uint32_t>(child->pid());
  // Trusted from before its first answer: the endpoint's server is checked on every exchange.
  engine::adopt(pid);
  if (auto st = awaitEngine(iface, endpoint, *child, opts); !st) {
    engine::release(pid);
    return fail(st.error());
  }
  return std::unique_ptr<WgEngine>(std::make_unique<ChildEngine>(iface, std::move(*child), opts));
}

}  // namespace torvane::platform
