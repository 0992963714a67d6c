// What the user and the failover logic see of the gateways: the status entries with their
// status words and ages, the probes through the tunnel, the tunnel-address helpers, the exit
// node's health from its traffic counters and the region tables.
#include <array>
#include <cctype>
#include <cstdlib>

#include "internal/base/text.hpp"
#include "internal/daemon/exit_routing.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/cpnet.hpp"
#include "internal/pathprobe/liveness.hpp"

namespace torvane::daemon {

namespace {

// An exit sample is suspicious when at least this much went out ...
constexpr int64_t kExitSuspectTx = 65536;
// ... and nothing, or this many times less, came back.
constexpr double kExitSuspectRatio = 200;
// Suspicious samples in a row before the internet is probed.
constexpr int kExitStrikesBeforeProbe = 2;
constexpr Duration kSettleRetryPause = std::chrono::milliseconds(500);
constexpr int kSettleProbes = 2;

// The probe's usual target: a public anycast resolver that answers on 443 from anywhere.
constexpr std::string_view kExitProbeHost = "1.1.1.1";
constexpr uint16_t kExitProbePort = 443;
constexpr Duration kExitProbeLimit = std::chrono::seconds(3);

constexpr int kLatencyPort = 22;
constexpr Duration kLatencyLimit = std::chrono::seconds(2);

struct regionCoords {
  double lat;
  double lon;
  std::array<std::string_view, 5> ids;
};

// Identifiers that share a location share a row.
constexpr regionCoords kRegionCoords[] = {
    {38.95, -77.45, {"us-east-1", "us-east", "virginia"}},
    {40.0, -83.0, {"us-east-2", "ohio"}},
    {37.35, -121.96, {"us-west-1", "california"}},
    {46.15, -123.88, {"us-west-2", "us-west", "oregon"}},
    {53.35, -6.26, {"eu-west-1", "northeurope", "dublin"}},
    {51.51, -0.13, {"eu-west-2", "europe-west2", "uksouth", "eu-west", "london"}},
    {48.86, 2.35, {"eu-west-3", "paris"}},
    {50.11, 8.68, {"eu-central-1", "eu-central", "frankfurt"}},
    {59.33, 18.07, {"eu-north-1", "eu-north"}},
    {1.29, 103.85, {"ap-southeast-1", "asia-southeast1", "southeastasia", "ap-southeast", "singapore"}},
    {-33.87, 151.21, {"ap-southeast-2", "australia-southeast1", "australiaeast", "sydney"}},
    {35.68, 139.76, {"ap-northeast-1", "japaneast", "ap-northeast", "tokyo"}},
    {37.57, 126.98, {"ap-northeast-2", "seoul"}},
    {19.08, 72.88, {"ap-south-1", "ap-south", "mumbai"}},
    {-23.55, -46.63, {"sa-east-1", "saopaulo"}},
    {45.5, -73.57, {"ca-central-1", "montreal"}},
    {26.07, 50.56, {"me-south-1"}},
    {-33.92, 18.42, {"af-south-1", "capetown"}},
    {41.26, -95.86, {"us-central1"}},
    {39.03, -77.47, {"us-east4"}},
    {50.45, 3.82, {"europe-west1"}},
    {24.05, 120.53, {"asia-east1"}},
    {37.43, -79.43, {"eastus"}},
    {37.78, -122.42, {"westus"}},
    {52.37, 4.9, {"westeurope", "amsterdam"}},
    {22.27, 114.17, {"eastasia", "hongkong"}},
};

struct regionName {
  std::string_view id;
  std::string_view name;
};

constexpr regionName kRegionNames[] = {
    {"us-east-1", "US East (Virginia)"},
    {"us-east-2", "US East (Ohio)"},
    {"us-west-1", "US West (California)"},
    {"us-west-2", "US West (Oregon)"},
    {"eu-west-1", "EU (Ireland)"},
    {"eu-west-2", "EU (London)"},
    {"eu-west-3", "EU (Paris)"},
    {"eu-central-1", "EU (Frankfurt)"},
    {"eu-north-1", "EU (Stockholm)"},
    {"ap-southeast-1", "Asia (Singapore)"},
    {"ap-southeast-2", "Asia (Sydney)"},
    {"ap-northeast-1", "Asia (Tokyo)"},
    {"ap-northeast-2", "Asia (Seoul)"},
    {"ap-south-1", "Asia (Mumbai)"},
    {"sa-east-1", "South America (São Paulo)"},
    {"ca-central-1", "Canada (Montreal)"},
};

bool hasHandshake(TimePoint t) { return t != TimePoint{}; }

// The status of a gateway the device lists without a handshake (or, with an empty device,
// any gateway): it gets a grace period after it was configured.
std::string awaitingHandshakeStatus(const std::map<std::string, TimePoint>& configuredAt, const std::string& key,
                                    TimePoint now) {
  auto it = configuredAt.find(key);
  if (it != configuredAt.end() && now - it->second > kGatewayConnectGrace) return "unreachable";
  return "connecting";
}

// The first letter of every run of letters and digits in upper case.
std::string titleCase(std::string_view s) {
  std::string out(s);
  bool wordStart = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || u >= 0x80) {
      if (wordStart && std::isalpha(u)) c = static_cast<char>(std::toupper(u));
      wordStart = false;
    } else {
      wordStart = true;
    }
  }
  return out;
}

bool isExitRoute(const std::string& allowed) { return allowed == "0.0.0.0/0" || allowed.starts_with("0.0.0.0/1"); }

}  // namespace

// ---- gateway entries ----

std::vector<ipc::PeerInfo> buildPeerInfoList(const std::vector<api::PeerConfig>& peerConfigs,
                                             const std::map<std::string, peerGeo>& peerGeoCache,
                                             const std::vector<wg::Peer>& wgPeers,
                                             const std::map<std::string, TimePoint>& peerConfiguredAt, TimePoint now) {
  std::map<std::string, const wg::Peer*> observed;
  for (const auto& p : wgPeers) observed[p.PublicKey] = &p;

  std::vector<ipc::PeerInfo> out;
  out.reserve(peerConfigs.size());
  for (const auto& pc : peerConfigs) {
    ipc::PeerInfo info;
    info.ID = pc.ID;
    info.Endpoint = pc.Endpoint;
    info.AllowedIPs = pc.AllowedIPs;
    info.ExitCapable = pc.ExitCapable;
    info.ExitEnabled = pc.ExitEnabled;
    info.Type = pc.ExitCapable && pc.ExitEnabled ? "exit" : "gateway";

    auto geoIt = peerGeoCache.find(pc.PublicKey);
    const peerGeo* geo = geoIt == peerGeoCache.end() ? nullptr : &geoIt->second;

    if (!pc.Name.empty()) {
      info.Name = pc.Name;
    } else if (!pc.Region.empty()) {
      info.Name = formatRegionName(pc.Region);
    } else if (geo && !geo->place.empty()) {
      info.Name = geo->place + " Gateway";
    } else {
      info.Name = "Gateway " + pc.ID.substr(0, 8);
    }

    info.Region = !pc.Region.empty() ? pc.Region : (geo ? geo->place : "");

    if (pc.Lat != 0 || pc.Lon != 0) {
      info.Lat = pc.Lat;
      info.Lon = pc.Lon;
    } else if (!pc.Region.empty()) {
      std::tie(info.Lat, info.Lon) = regionToCoords(pc.Region);
    }
    if (info.Lat == 0 && info.Lon == 0 && geo) {
      info.Lat = geo->lat;
      info.Lon = geo->lon;
    }

    auto obs = observed.find(pc.PublicKey);
    if (obs != observed.end() && hasHandshake(obs->second->LastHandshake)) {
      const Duration age = now - obs->second->LastHandshake;
      info.Status = age >= kHandshakeStale ? "connection_lost" : "connected";
      // "just now" is an age already; "just now ago" reads wrong in every client.
      info.LastHandshake = age < std::chrono::seconds(1) ? formatDuration(age) : formatDuration(age) + " ago";
    } else if (obs == observed.end() && !observed.empty()) {
      info.Status = "ready";
    } else {
      info.Status = awaitingHandshakeStatus(peerConfiguredAt, pc.PublicKey, now);
    }
    out.push_back(std::move(info));
  }
  return out;
}

void showGatewaysFailingProbes(std::vector<ipc::PeerInfo>& peers, failoverSupervisor* supervisor) {
  if (!supervisor) return;
  for (auto& p : peers) {
    if (supervisor->isGatewayFailingProbes(p.ID)) p.Status = "unreachable";
  }
}

std::string formatDuration(Duration d) {
  using std::chrono::duration_cast;
  if (d < std::chrono::seconds(1)) return "just now";
  if (d < std::chrono::seconds(60)) return fmt::format("{}s", duration_cast<std::chrono::seconds>(d).count());
  if (d >= std::chrono::hours(1)) return fmt::format("{}h", duration_cast<std::chrono::hours>(d).count());
  return fmt::format("{}m", duration_cast<std::chrono::minutes>(d).count());
}

// ---- tunnel addresses ----

std::string extractTunnelIP(const std::vector<std::string>& allowedIPs) {
  for (const auto& entry : allowedIPs) {
    if (isGatewayTunnelCIDR(entry)) return platform::Prefix::parse(entry)->addr().unmap().str();
  }
  return "";
}

std::string gatewayTunnelCIDR(const api::PeerConfig& peer) {
  std::string addr(text::trimSpace(peer.TunnelAddress));
  if (!addr.empty()) return addr.find('/') == std::string::npos ? addr + "/32" : addr;
  std::string ip = extractTunnelIP(peer.AllowedIPs);
  return ip.empty() ? "" : ip + "/32";
}

std::vector<std::string> gatewayTunnelCIDRs(const api::PeerConfig& peer) {
  std::vector<std::string> out;
  if (auto v4 = gatewayTunnelCIDR(peer); !v4.empty()) out.push_back(std::move(v4));
  if (!peer.TunnelIPv6.empty()) {
    if (auto v6 = tunnelIPv6CIDR(peer.TunnelIPv6, ""); !v6.empty()) out.push_back(std::move(v6));
  }
  return out;
}

// ---- probes through the tunnel ----

tunnelDialResult defaultDialGatewayTunnel(const std::string& tunnelIP, int port, Duration limit) {
  const pathprobe::dialResult r = pathprobe::dialGatewayTunnel(tunnelIP, port, limit);
  return {r.alive, r.latencyMs};
}

// The probe tasks may outlive their caller's scope, so each takes its own copy of the hook
// it calls.
void ExitRouting::pingGatewayTunnelIPs(const log::LoggerPtr& lg, const std::vector<api::PeerConfig>& peers) {
  for (const auto& p : peers) {
    std::string ip = extractTunnelIP(p.AllowedIPs);
    if (ip.empty()) continue;
    goTracked_([logger = lg, send = sendGatewayPingHook, id = p.ID, name = p.Name, ip] {
      if (auto st = send(ip); !st) {
        logger->debug("gateway ping failed", {{"gateway", id}, {"ip", ip}, {"error", st.error()}});
        return;
      }
      logger->debug("gateway ping sent", {{"gateway", id}, {"name", name}, {"ip", ip}});
    });
  }
}

void ExitRouting::pingAndMeasureGatewayLatency(const log::LoggerPtr& log, const std::vector<api::PeerConfig>& peers) {
  const std::shared_ptr<failoverSupervisor> sup = runRefs_.supervisor();
  // The port the liveness probe uses: a gateway that listens only there answers nothing on 22.
  const int port = sup && sup->thresholds().GatewayProbePort > 0 ? static_cast<int>(sup->thresholds().GatewayProbePort)
                                                                 : kLatencyPort;
  for (const auto& p : peers) {
    std::string ip = extractTunnelIP(p.AllowedIPs);
    if (ip.empty()) continue;
    auto measure = [log, sup, dial = dialGatewayTunnel, id = p.ID, name = p.Name, ip, port] {
      const tunnelDialResult r = dial(ip, port, kLatencyLimit);
      if (!r.answered || r.ms < 1) return;
      if (sup) sup->recordLatency(id, r.ms);
      log->debug("gateway latency measured", {{"gateway", id}, {"name", name}, {"latency_ms", r.ms}});
    };
    auto started = startLatencyTask_(std::move(measure));
    if (!started) log->error("failed to start task", {{"error", started.error().message()}});
  }
}

// ---- exit-node health ----

Result<std::pair<std::string, uint16_t>> exitProbeTarget(const char* fromEnv) {
  const std::string_view value = fromEnv ? text::trimSpace(fromEnv) : std::string_view();
  if (value.empty()) return std::pair{std::string(kExitProbeHost), kExitProbePort};
  auto target = platform::AddrPort::parse(value);
  if (!target || target->port == 0) {
    return failf("{} {}: want an IP address and a port", kInternetProbeEnv, text::quote(value));
  }
  return std::pair{target->addr.str(), target->port};
}

bool defaultExitProbe() {
  auto target = exitProbeTarget(std::getenv(kInternetProbeEnv));
  if (!target) return false;
  return platform::connectTCP(Context::background(), target->first, target->second, kExitProbeLimit).has_value();
}

void ExitRouting::setExitNodeStatus(const std::string& s) { state_.setNodeStatus(s); }

exitHealthVerdict classifyExitHealth(exitHealthState& state, const std::string& peerKey, int64_t tx, int64_t rx,
                                     TimePoint handshake, const std::function<bool()>& probe,
                                     const std::string& current, TimePoint now) {
  if (peerKey != state.peerKey) {
    state = exitHealthState{peerKey, tx, rx, 0};
    return {};
  }
  exitHealthVerdict v{"", tx - state.lastTx, rx - state.lastRx};
  state.lastTx = tx;
  state.lastRx = rx;

  if (hasHandshake(handshake) && now - handshake > kHandshakeStale) {
    state.strikes = 0;
    v.status = "degraded";
    return v;
  }
  const double received = static_cast<double>(std::max<int64_t>(v.rxDelta, 1));
  const bool suspicious =
      v.txDelta >= kExitSuspectTx && (v.rxDelta <= 0 || static_cast<double>(v.txDelta) / received >= kExitSuspectRatio);
  if (!suspicious) {
    state.strikes = 0;
    v.status = "connected";
    return v;
  }
  state.strikes++;
  if (state.strikes < kExitStrikesBeforeProbe) {
    v.status = current;
    return v;
  }
  // The strikes stay while the probe fails, so every further suspicious sample probes again.
  if (probe()) {
    state.strikes = 0;
    v.status = "connected";
  } else {
    v.status = "blackholed";
  }
  return v;
}

void ExitRouting::evaluateExitHealth(const log::LoggerPtr& log) {
  const std::string current = state_.nodeStatus();
  const std::shared_ptr<wg::Manager> mgr = runRefs_.manager();
  const std::shared_ptr<exitHealthCounters> before = state_.health();
  if (!board_.engineRunning() || !mgr) return;
  if (current != "connected" && current != "degraded" && current != "blackholed") return;

  auto peers = mgr->GetPeers();
  if (!peers) return;
  const wg::Peer* exitPeer = nullptr;
  for (const auto& p : *peers) {
    if (std::any_of(p.AllowedIPs.begin(), p.AllowedIPs.end(), isExitRoute)) exitPeer = &p;
  }
  if (!exitPeer) return;

  // The counters are classified on a copy, with the probe outside any lock, and stored back
  // only when no new connect attempt has reset them meanwhile.
  exitHealthState state = before ? *before : exitHealthState{};
  const TimePoint now = clock_.now();
  const exitHealthVerdict v = classifyExitHealth(state, exitPeer->PublicKey, exitPeer->TXBytes, exitPeer->RXBytes,
                                                 exitPeer->LastHandshake, exitProbeFn, current, now);
  if (!state_.recordHealth(before, state, v.status, current)) return;
  if (v.status == "connected") {
    log->info("exit node recovered", {{"status", v.status}});
    return;
  }
  Duration age = hasHandshake(exitPeer->LastHandshake) ? now - exitPeer->LastHandshake : Duration::zero();
  age = std::chrono::round<std::chrono::seconds>(age);
  log->warn("exit node health degraded from measured traffic",
            {{"status", v.status}, {"tx_delta", v.txDelta}, {"rx_delta", v.rxDelta}, {"handshake_age", age}});
}

void settleExitDisable(const std::function<void(const std::string&)>& setStatus, const std::function<bool()>& probe,
                       Clock& clock) {
  for (int i = 0; i < kSettleProbes; i++) {
    if (probe()) break;
    (void)clock.sleep(Context::background(), kSettleRetryPause);
  }
  setStatus("disabled");
}

// ---- region tables ----

std::pair<double, double> regionToCoords(std::string_view region) {
  const std::string id = text::toLower(region);
  for (const auto& row : kRegionCoords) {
    for (auto candidate : row.ids) {
      if (!candidate.empty() && candidate == id) return {row.lat, row.lon};
    }
  }
  return {0, 0};
}

std::string formatRegionName(std::string_view region) {
  const std::string id = text::toLower(region);
  for (const auto& row : kRegionNames) {
    if (row.id == id) return std::string(row.name) + " Gateway";
  }
  return titleCase(id) + " Gateway";
}

}  // namespace torvane::daemon
