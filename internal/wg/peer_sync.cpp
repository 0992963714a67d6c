// Making the device's peers match a desired set, on either configuration path, and the
// single-peer and socket operations that recovery and hole punching use.
#include <algorithm>

#include "internal/base/text.hpp"
#include "internal/wg/manager.hpp"
#include "internal/wg/routes.hpp"

namespace torvane::wg {
namespace {

constexpr int kDefaultDirectKeepalive = 25;

// The engine takes endpoints as address:port only; a host name is resolved here first.
// Line breaks are refused before anything else looks at the text.
Result<AddrPort> resolveEndpoint(const std::string& endpoint) {
  if (auto st = platform::uapi::checkValue("endpoint", endpoint); !st) return fail(st.error());
  return resolveUDPAddrHook(endpoint);
}

// The change that removes these peers; keys that do not parse name no peer of the device.
platform::uapi::Config peerRemoval(const std::vector<std::string>& keys) {
  platform::uapi::Config cfg;
  for (const auto& key : keys) {
    auto k = parseKey(key);
    if (!k) continue;
    platform::uapi::PeerConfig pc;
    pc.publicKey = *k;
    pc.remove = true;
    cfg.peers.push_back(pc);
  }
  return cfg;
}

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// How one configuration path turns a desired peer into a change: the texts of its warnings,
// and whether it sets a keep-alive the caller left out.
struct PeerBuildRules {
  std::string_view badAllowedIP;
  std::string_view badEndpoint;
  std::optional<int> defaultKeepalive;  // none: the engine keeps the peer's own
  bool announce;                        // one info line per peer
};
constexpr PeerBuildRules kClientRules{"invalid allowed IP", "invalid peer endpoint", std::nullopt, false};
constexpr PeerBuildRules kDirectRules{"invalid allowed_ip CIDR, skipping", "invalid peer endpoint, skipping",
                                      kDefaultDirectKeepalive, true};

// The peers' change and what it routes. Routes are keyed by their network, on both paths:
// the same network written another way must neither add nor remove a route, and a /0 with
// host bits is the exit that it configures in the engine.
struct PeersChange {
  platform::uapi::Config cfg;
  std::set<std::string> routes;
  std::map<std::string, std::string> endpointAddrs;  // by key: the address a name resolved to
};

void addAllowedIPs(const log::Logger& logger, const std::vector<std::string>& allowedIPs,
                   const PeerBuildRules& rules, platform::uapi::PeerConfig& pc, std::set<std::string>& routes) {
  for (const auto& cidr : allowedIPs) {
    // Refused before anything else reads it: a line break would add lines to the engine's text.
    if (hasLineBreak(cidr)) {
      logger.warn("allowed_ip contains newline, skipping", {{"cidr", cidr}});
      continue;
    }
    auto n = parseCIDR(cidr);
    if (!n) {
      logger.warn(rules.badAllowedIP, {{"cidr", cidr}, {"error", n.error()}});
      continue;
    }
    const Prefix network(n->second.ip, maskOnes(n->second.mask));
    pc.allowedIPs.push_back(network);
    routes.insert(network.str());
  }
}

void addPeer(const log::Logger& logger, const std::string& key, const PeerConfig& peer, const Key& publicKey,
             const PeerBuildRules& rules, PeersChange& change) {
  platform::uapi::PeerConfig pc;
  pc.publicKey = publicKey;
  pc.replaceAllowedIPs = true;
  if (!peer.Endpoint.empty()) {
    if (auto ep = resolveEndpoint(peer.Endpoint); ep) {
      pc.endpoint = *ep;
      change.endpointAddrs[key] = ep->addr.unmap().str();
    } else {
      logger.warn(rules.badEndpoint, {{"endpoint", peer.Endpoint}, {"error", ep.error()}});
    }
  }
  addAllowedIPs(logger, peer.AllowedIPs, rules, pc, change.routes);
  if (peer.Keepalive > 0) {
    pc.persistentKeepaliveInterval = std::chrono::seconds(peer.Keepalive);
  } else if (rules.defaultKeepalive) {
    pc.persistentKeepaliveInterval = std::chrono::seconds(*rules.defaultKeepalive);
  }
  change.cfg.peers.push_back(std::move(pc));
}

// Peers whose key does not parse are left out; the caller's map still goes into the cache.
PeersChange buildPeersChange(const log::Logger& logger, const std::map<std::string, PeerConfig>& desired,
                             const PeerBuildRules& rules) {
  PeersChange change;
  for (const auto& [key, peer] : desired) {
    auto k = parseKey(key);
    if (!k) {
      logger.warn("invalid peer public key", {{"key", key}, {"error", k.error()}});
      continue;
    }
    if (rules.announce) {
      bool hasExit = std::ranges::any_of(peer.AllowedIPs, [](const std::string& c) { return isDefaultCIDR(c); });
      logger.info("SyncPeers: configuring peer", {{"pubkey_prefix", shortKey(key)},
                                                  {"endpoint", peer.Endpoint},
                                                  {"allowed_ips", text::listText(peer.AllowedIPs)},
                                                  {"has_exit_routes", hasExit}});
    }
    addPeer(logger, key, peer, *k, rules, change);
  }
  return change;
}

// The network keys of routes configured before, from the peers the agent configured.
std::set<std::string> routesOf(const std::map<std::string, PeerConfig>& peers) {
  std::set<std::string> routes;
  for (const auto& [_, peer] : peers) {
    for (const auto& cidr : peer.AllowedIPs) {
      if (hasLineBreak(cidr)) continue;
      if (auto p = Prefix::parse(cidr)) routes.insert(p->masked().str());
    }
  }
  return routes;
}

}  // namespace

std::map<std::string, PeerConfig> Manager::cachedPeers() const {
  ReaderLock lock(peersMu);
  return configuredPeers;
}

void Manager::replaceCache(const std::map<std::string, PeerConfig>& desired) {
  WriterLock lock(peersMu);
  configuredPeers = desired;
}

Status Manager::SyncPeers(const std::map<std::string, PeerConfig>& desired) {
  std::set<std::string> desiredRoutes, existingRoutes;
  std::map<std::string, std::string> endpointAddrs;
  auto dev = device();
  Status st = (dev && dev->HasUAPI())
                  ? syncPeersViaClient(desired, desiredRoutes, existingRoutes, endpointAddrs)
                  : syncPeersDirect(dev ? dev->Device() : nullptr, desired, desiredRoutes, existingRoutes, endpointAddrs);
  if (!st) return st;

  // A gateway given by name gets its bypass route for the address the engine was given:
  // a host route needs an address, and without one the engine's own UDP to that gateway
  // would follow the exit routes into the tunnel.
  std::vector<std::string> gatewayEndpoints;
  for (const auto& [key, peer] : desired) {
    if (peer.Endpoint.empty()) continue;
    auto hp = platform::splitHostPort(peer.Endpoint);
    if (!hp || hp->first.empty() || hp->second.empty()) continue;
    auto resolved = endpointAddrs.find(key);
    gatewayEndpoints.push_back(resolved != endpointAddrs.end() ? resolved->second : hp->first);
  }
  {
    ReaderLock lock(cpMu);
    for (const auto& ip : controlPlaneIPs) {
      if (isIPv4Literal(ip)) gatewayEndpoints.push_back(ip);
    }
    for (const auto& ip : extraBypassIPs) {
      if (isIPv4Literal(ip)) gatewayEndpoints.push_back(ip);
    }
  }
  return syncRoutes(InterfaceName(), desiredRoutes, existingRoutes, gatewayEndpoints, logger);
}

Status Manager::syncPeersViaClient(const std::map<std::string, PeerConfig>& desired,
                                   std::set<std::string>& desiredRoutes, std::set<std::string>& existingRoutes,
                                   std::map<std::string, std::string>& endpointAddrs) {
  std::string name = InterfaceName();
  auto current = client->device(name);
  if (!current) return fail(wrap("get device", current.error()));
  std::set<std::string> deviceKeys;
  for (const auto& p : current->peers) {
    deviceKeys.insert(keyString(p.publicKey));
    for (const auto& ip : p.allowedIPs) existingRoutes.insert(ip.masked().str());
  }

  PeersChange change = buildPeersChange(*logger, desired, kClientRules);
  platform::uapi::Config& cfg = change.cfg;
  int removed = 0;
  for (const auto& p : current->peers) {
    if (desired.contains(keyString(p.publicKey))) continue;
    platform::uapi::PeerConfig pc;
    pc.publicKey = p.publicKey;
    pc.remove = true;
    cfg.peers.push_back(pc);
    ++removed;
  }

  if (!cfg.peers.empty()) {
    if (auto st = client->configureDevice(name, cfg); !st) return fail(wrap("configure peers", st.error()));
    logger->info("peers synced via configuration client", {{"added_or_updated", desired.size()}, {"removed", removed}});
  }
  desiredRoutes = std::move(change.routes);
  endpointAddrs = std::move(change.endpointAddrs);
  replaceCache(desired);
  return ok();
}

Status Manager::syncPeersDirect(platform::WgEngine* engine, const std::map<std::string, PeerConfig>& desired,
                                std::set<std::string>& desiredRoutes, std::set<std::string>& existingRoutes,
                                std::map<std::string, std::string>& endpointAddrs) {
  logger->info("syncing peers directly (no UAPI)", {{"peer_count", desired.size()}});
  existingRoutes = routesOf(cachedPeers());
  logger->debug("SyncPeers: current routes from cache", {{"count", existingRoutes.size()}});

  PeersChange change = buildPeersChange(*logger, desired, kDirectRules);
  const platform::uapi::Config& cfg = change.cfg;
  if (!cfg.peers.empty()) {
    std::string body = platform::uapi::formatConfig(cfg);
    // Only the length: the text is the device's configuration.
    logger->debug("SyncPeers: IPC config to send", {{"config_length", body.size()}});
    if (engine == nullptr) return fail("configure peers directly: no wireguard device available");
    if (auto st = engine->ipcSet(body); !st) return fail(wrap("configure peers directly", st.error()));
    logger->info("peers synced directly", {{"count", desired.size()}});
    if (auto out = engine->ipcGet(); out) {
      logger->debug("SyncPeers: read back device state", {{"output_length", out->size()}});
      logVerifiedPeerState(*logger, *out, desired.size(), systemClock().now());
    }
  }

  std::vector<std::string> staleKeys;
  {
    ReaderLock lock(peersMu);
    for (const auto& [key, _] : configuredPeers) {
      if (desired.contains(key)) continue;
      staleKeys.push_back(key);
      logger->info("SyncPeers: removing stale peer", {{"pubkey_prefix", shortKey(key)}});
    }
  }
  auto stale = peerRemoval(staleKeys);
  if (!stale.peers.empty()) {
    Status st = engine != nullptr ? engine->ipcSet(platform::uapi::formatConfig(stale))
                                  : fail("no wireguard device available");
    if (!st) logger->warn("failed to remove stale peers via IPC", {{"error", st.error()}});
  }
  desiredRoutes = std::move(change.routes);
  endpointAddrs = std::move(change.endpointAddrs);
  replaceCache(desired);
  return ok();
}

Status Manager::ResetPeers() {
  auto copy = cachedPeers();
  if (copy.empty()) {
    logger->warn("ResetPeers: no cached peers to reset");
    return ok();
  }
  logger->info("resetting all WireGuard peers to force re-handshake", {{"peer_count", copy.size()}});
  if (auto st = Teardown(); !st) {
    logger->warn("peer teardown failed during reset, continuing with re-add", {{"error", st.error()}});
  }
  return SyncPeers(copy);
}

Status Manager::Teardown() {
  std::string name = InterfaceName();
  auto current = client->device(name);
  if (current) {
    platform::uapi::Config cfg;
    for (const auto& p : current->peers) {
      platform::uapi::PeerConfig pc;
      pc.publicKey = p.publicKey;
      pc.remove = true;
      cfg.peers.push_back(pc);
    }
    if (!cfg.peers.empty()) {
      if (auto st = client->configureDevice(name, cfg); !st) return fail(wrap("remove peers", st.error()));
    }
  } else {
    auto dev = device();
    platform::WgEngine* engine = dev ? dev->Device() : nullptr;
    if (engine == nullptr) return fail(wrap("get device", current.error()));
    std::vector<std::string> keys;
    for (const auto& [key, _] : cachedPeers()) keys.push_back(key);
    auto removal = peerRemoval(keys);
    if (!removal.peers.empty()) {
      if (auto st = engine->ipcSet(platform::uapi::formatConfig(removal)); !st) {
        return fail(wrap("remove peers via IPC", st.error()));
      }
    }
  }
  WriterLock lock(peersMu);
  configuredPeers.clear();
  return ok();
}

Status Manager::UpdatePeerEndpoint(const std::string& pubkey, const std::string& endpoint) {
  auto k = parseKey(pubkey);
  if (!k) return fail(wrap("parse key", k.error()));
  // The engine is taken once: resolving can take seconds, and a Close meanwhile must leave
  // this call with the engine's own refusal, not with a device that is no longer there.
  auto dev = device();
  platform::WgEngine* engine = dev ? dev->Device() : nullptr;
  if (engine == nullptr) return fail("no wireguard device available");
  auto ep = resolveEndpoint(endpoint);
  if (!ep) return fail(wrap("resolve endpoint", ep.error()));
  platform::uapi::Config cfg;
  platform::uapi::PeerConfig pc;
  pc.publicKey = *k;
  // Never create a peer the device does not have: one made here for an unknown key would be
  // in no cache, so no later sync would remove it.
  pc.updateOnly = true;
  pc.endpoint = *ep;
  cfg.peers.push_back(pc);
  if (dev->HasUAPI()) return client->configureDevice(InterfaceName(), cfg);
  return engine->ipcSet(platform::uapi::formatConfig(cfg));
}

Status Manager::SendRawUDP(std::span<const uint8_t> payload, const std::string& target) {
  auto dev = device();
  if (!dev) return fail("wireguard device not initialized");
  return dev->SendRawUDP(payload, target);
}

Status Manager::RebindSocket() {
  auto dev = device();
  platform::WgEngine* engine = dev ? dev->Device() : nullptr;
  if (engine == nullptr) return ok();
  logger->info("rebinding WireGuard UDP socket", {{"iface", InterfaceName()}});
  return engine->bindUpdate();
}

}  // namespace torvane::wg
