// The user-space WireGuard engine on Windows: a supervised `wireguard-go.exe <iface>` child.
// It creates the Wintun adapter, owns the UDP socket and serves the configuration protocol
// on \\.\pipe\ProtectedPrefix\Administrators\WireGuard\<iface>, which the handle speaks
// through the configuration client's pipe transport. The child sits in a job that is killed
// with the agent, so an engine never outlives it.
#include "internal/platform/uapi_windows.hpp"
#include "internal/platform/wgengine_sys.hpp"

namespace torvane::platform::engine {

const std::string_view kProgram = "wireguard-go.exe";
// A probe of a pipe that is not there yet fails at once; Windows' timer ticks every ~15 ms,
// so a finer poll would only spin.
const Duration kPollInterval = std::chrono::milliseconds(15);

// On Windows the engine always stays in the foreground and takes the name as its one argument.
std::vector<std::string> arguments(const std::string& iface) { return {iface}; }

process::Child::SpawnOptions spawnOptions(const WgEngineOptions& opts) {
  process::Child::SpawnOptions so;
  so.env = {"LOG_LEVEL=" + opts.logLevel};
  so.logFile = opts.logFile;
  // Any non-zero value puts the engine in a job that ends with the agent; a console break
  // lets the engine remove its adapter before the job's kill follows the grace.
  so.parentDeathSignal = SIGTERM;
  return so;
}

// The pipe's server is checked against the engine's process on every exchange.
void adopt(uint32_t pid) { uapi::trustEngineProcess(pid); }
void release(uint32_t pid) { uapi::forgetEngineProcess(pid); }

// A pipe goes with the process that served it.
void sweepEndpoint(const std::string&) {}

// Windows lets no second socket send from a port the engine holds (the raw-socket route of
// Linux cannot choose a UDP source port there), so the datagram has to come from the
// engine itself, which its configuration protocol does not offer.
Status sendFromEnginePort(const std::function<Result<int>()>&, const AddrPort&, std::span<const uint8_t>) {
  return fail("sending from the engine's UDP port needs the engine inside the agent on Windows");
}

}  // namespace torvane::platform::engine
