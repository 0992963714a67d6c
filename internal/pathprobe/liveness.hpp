// Whether a gateway still answers through the tunnel: one TCP connection attempt to its
// tunnel address, and the pass that probes every gateway of a failover tick in parallel and
// hands the outcomes to whoever keeps the failure counts.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/worker_pool.hpp"

namespace torvane::pathprobe {

using namespace std::chrono_literals;

inline constexpr int64_t kDefaultProbePort = 22;
inline constexpr Duration kDefaultProbeTimeout = 500ms;
// A gateway that carries routes is not declared dead for being a little slow.
inline constexpr Duration kActiveProbeTimeoutFloor = 800ms;

struct gatewayProbeJob {
  std::string gatewayID;
  std::string tunnelIP;
  bool isActive = false;
};

struct probeResult {
  std::string gatewayID;
  bool alive = false;
  int64_t latencyMs = 0;
  bool isActive = false;
};

struct dialResult {
  bool alive = false;
  int64_t latencyMs = 0;
};

// The address to probe a gateway at, or empty when it has none. Only an address that lies
// inside the gateway's tunnel qualifies: a tunnel_address that is loopback, unspecified,
// multicast, link-local, or the address the gateway's own UDP endpoint or candidates use
// would be answered (or not) by something other than the gateway through the tunnel, so it
// counts as no tunnel address and the allowed IPs in the tunnel range are used instead.
std::string tunnelIPFromPeer(const api::PeerConfig& peer);

// The configured probe port, or the default when it is not a TCP port (zero, negative, or
// above 65535: a value that would otherwise wrap to some other port).
int probePort(int64_t configured);
// The configured probe time-out, or the default when zero or less.
Duration probeTimeout(Duration configured);
// What one probe of a gateway is given: at least the active floor for an active gateway.
Duration probeTimeoutFor(bool isActive, Duration configured);

// One TCP connection attempt; a completed connection and a refusal both prove the gateway
// answers, and the time the attempt took is its latency (whole milliseconds, rounded down).
// Port and time-out of zero or less take the defaults.
dialResult dialGatewayTunnel(const std::string& tunnelIP, int64_t port, Duration timeout);

using dialFunc = std::function<dialResult(const std::string& tunnelIP, int port, Duration timeout)>;

// What a probe pass reads from and reports to the failover supervisor. Each call is one
// call of the supervisor's, under its own lock; the pass holds no lock of its own.
class probeLedger {
 public:
  virtual ~probeLedger() = default;
  virtual bool hasServiceRoutes() = 0;
  virtual std::set<std::string> getActiveGatewayIDs() = 0;
  virtual bool shouldProbeGateway(const std::string& gatewayID, bool isActive, TimePoint now) = 0;
  // True when the gateway is at or over its failure threshold after this probe.
  virtual bool recordGatewayProbe(const std::string& gatewayID, TimePoint now, bool alive) = 0;
  virtual void recordLatency(const std::string& gatewayID, int64_t ms) = 0;
};

struct probeSettings {
  int64_t port = 0;       // zero or less: the default
  Duration timeout{0};    // zero or less: the default
};

// The jobs of one pass: every gateway the ledger wants probed now that has a tunnel address.
std::vector<gatewayProbeJob> planProbeJobs(probeLedger& ledger, const std::vector<api::PeerConfig>& gateways,
                                           TimePoint now);

// One pass: probes the planned gateways in parallel (the first on the caller's thread, each
// other on one of `beside`'s threads; all ended before return), records each outcome with
// the tick's `now`, and returns the active gateways now at or over their failure threshold.
// Nothing is probed while the ledger tracks no route. The pool's threads outlive the pass, so
// a pass every second starts no thread once the first has sized the pool.
std::vector<std::string> probeGatewayLiveness(probeLedger& ledger, const std::vector<api::PeerConfig>& gateways,
                                              TimePoint now, const probeSettings& settings, const dialFunc& dial,
                                              WorkerPool& beside);

}  // namespace torvane::pathprobe
