// The engine on this machine: `wireguard-go -f <iface>`, serving the configuration protocol
// on /var/run/wireguard/<iface>.sock.
#include <unistd.h>

#include "internal/platform/rawsend.hpp"
#include "internal/platform/uapi.hpp"
#include "internal/platform/wgengine_sys.hpp"

namespace torvane::platform::engine {

const std::string_view kProgram = "wireguard-go";
// The engine's socket appears within tens of milliseconds, on the connect path; a probe
// of a missing socket is one failed connect, so a fine poll costs next to nothing.
const Duration kPollInterval = std::chrono::milliseconds(1);

std::vector<std::string> arguments(const std::string& iface) { return {"-f", iface}; }

process::Child::SpawnOptions spawnOptions(const WgEngineOptions& opts) {
  process::Child::SpawnOptions so;
  so.env = {"WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=" + opts.logLevel};
  so.logFile = opts.logFile;
  // The kit forks such children from a thread that lives as long as the process, so the
  // parent-death signal stops the engine with the agent and not with the calling task.
  so.parentDeathSignal = SIGTERM;
  return so;
}

// The configuration socket's server is whoever may create it: nothing to trust by process.
void adopt(uint32_t) {}
void release(uint32_t) {}

void sweepEndpoint(const std::string& endpoint) {
  // A clean exit removes the socket; after a kill it stays behind, refusing connections.
  if (::access(endpoint.c_str(), F_OK) == 0) {
    if (auto pr = uapi::probe(endpoint); !pr && pr.error().is(uapi::ErrDeviceNotFound)) ::unlink(endpoint.c_str());
  }
}

Status sendFromEnginePort(const std::function<Result<int>()>& listenPort, const AddrPort& target,
                          std::span<const uint8_t> payload) {
  auto port = listenPort();
  if (!port) return fail(port.error());
  if (*port == 0) return fail("engine has no UDP listen port");
  return sendRawUdp(static_cast<uint16_t>(*port), target, payload);
}

}  // namespace torvane::platform::engine
