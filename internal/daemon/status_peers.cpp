// The gateway entries of the status record and the probes that make traffic flow towards
// the gateways. The region tables and the exit-node health evaluation are kept minimal here.
#include <thread>

#include "internal/base/text.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::daemon {

namespace {

// A handshake this old means the gateway was lost; a gateway configured this long without a
// handshake is unreachable.
constexpr Duration kHandshakeLost = std::chrono::seconds(180);
constexpr Duration kFirstHandshakeGrace = std::chrono::seconds(15);

// Whole units, fractions dropped: "just now", "42s", "3m", "2h".
std::string ageText(Duration d) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 1) return "just now";
  if (s < 60) return fmt::format("{}s", s);
  if (s >= 3600) return fmt::format("{}h", s / 3600);
  return fmt::format("{}m", s / 60);
}

// The first tunnel address (10.100.0.0/16) among a gateway's allowed IPs.
std::string extractTunnelIP(const std::vector<std::string>& allowedIPs) {
  for (const auto& entry : allowedIPs) {
    auto p = platform::Prefix::parse(entry);
    if (!p || !p->addr().is4()) continue;
    const std::string a = p->addr().str();
    if (a.starts_with("10.100.")) return a;
  }
  return "";
}

std::string gatewayTunnelIP(const api::PeerConfig& peer) {
  if (std::string_view t = text::trimSpace(peer.TunnelAddress); !t.empty()) return extractIP(t);
  return extractTunnelIP(peer.AllowedIPs);
}

}  // namespace

std::vector<ipc::PeerInfo> buildPeerInfoList(const std::vector<api::PeerConfig>& peerConfigs,
                                             const std::map<std::string, peerGeo>& peerGeoCache,
                                             const std::vector<wg::Peer>& wgPeers,
                                             const std::map<std::string, TimePoint>& peerConfiguredAt) {
  std::map<std::string, const wg::Peer*> observed;
  for (const auto& p : wgPeers) observed[p.PublicKey] = &p;
  const TimePoint now = systemClock().now();
  auto withoutHandshake = [&](const api::PeerConfig& pc) {
    auto it = peerConfiguredAt.find(pc.PublicKey);
    return it != peerConfiguredAt.end() && now - it->second > kFirstHandshakeGrace ? "unreachable" : "connecting";
  };

  std::vector<ipc::PeerInfo> out;
  for (const auto& pc : peerConfigs) {
    ipc::PeerInfo info;
    info.ID = pc.ID;
    info.Endpoint = pc.Endpoint;
    info.AllowedIPs = pc.AllowedIPs;
    info.ExitCapable = pc.ExitCapable;
    info.ExitEnabled = pc.ExitEnabled;
    info.Type = "gateway";
    const peerGeo* geo = nullptr;
    if (auto it = peerGeoCache.find(pc.PublicKey); it != peerGeoCache.end()) geo = &it->second;
    if (!pc.Name.empty()) {
      info.Name = pc.Name;
    } else if (!pc.Region.empty()) {
      info.Name = pc.Region;
    } else if (geo && !geo->place.empty()) {
      info.Name = geo->place + " Gateway";
    } else {
      info.Name = "Gateway " + pc.ID.substr(0, 8);
    }
    info.Region = !pc.Region.empty() ? pc.Region : (geo ? geo->place : std::string());
    info.Lat = pc.Lat;
    info.Lon = pc.Lon;
    if (info.Lat == 0 && info.Lon == 0 && !pc.Region.empty()) std::tie(info.Lat, info.Lon) = regionToCoords(pc.Region);
    if (info.Lat == 0 && info.Lon == 0 && geo) {
      info.Lat = geo->lat;
      info.Lon = geo->lon;
    }
    auto seen = observed.find(pc.PublicKey);
    if (seen != observed.end() && seen->second->LastHandshake != TimePoint{}) {
      const Duration age = now - seen->second->LastHandshake;
      info.Status = age >= kHandshakeLost ? "connection_lost" : "connected";
      info.LastHandshake = ageText(age) + " ago";
    } else if (seen != observed.end() || observed.empty()) {
      info.Status = withoutHandshake(pc);
    } else {
      info.Status = "ready";
    }
    out.push_back(std::move(info));
  }
  return out;
}

void pingGatewayTunnelIPs(const log::LoggerPtr& logger, const std::vector<api::PeerConfig>& peers) {
  // Taken once, here: a task must not pick up a hook that was replaced after it started.
  const auto ping = gatewayPingHook;
  for (const auto& peer : peers) {
    const std::string ip = gatewayTunnelIP(peer);
    auto to = platform::Addr::parse(ip);
    if (!to || !to->is4()) continue;
    std::thread([ping, logger, id = peer.ID, name = peer.Name, ip, to = *to] {
      if (auto sent = ping(platform::AddrPort{to, 1}); !sent) {
        logger->debug("gateway ping failed", {{"gateway", id}, {"ip", ip}, {"error", sent.error()}});
        return;
      }
      logger->debug("gateway ping sent", {{"gateway", id}, {"name", name}, {"ip", ip}});
    }).detach();
  }
}

std::vector<std::string> gatewayTunnelCIDRs(const api::PeerConfig& peer) {
  std::vector<std::string> out;
  std::string v4 = std::string(text::trimSpace(peer.TunnelAddress));
  if (!v4.empty()) {
    if (v4.find('/') == std::string::npos) v4 += "/32";
  } else if (std::string t = extractTunnelIP(peer.AllowedIPs); !t.empty()) {
    v4 = t + "/32";
  }
  if (!v4.empty()) out.push_back(v4);
  if (!text::trimSpace(peer.TunnelIPv6).empty()) out.push_back(tunnelIPv6CIDR(peer.TunnelIPv6, ""));
  return out;
}

// The region table comes with the status work; no region has coordinates here yet.
std::pair<double, double> regionToCoords(std::string_view) { return {0, 0}; }

// The exit-node health evaluation comes with the status work.
void Runtime::evaluateExitHealth(const log::LoggerPtr&) {}

}  // namespace torvane::daemon
