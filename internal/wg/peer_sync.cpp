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

  platform::uapi::Config cfg;
  for (const auto& [key, peer] : desired) {
    auto k = parseKey(key);
    if (!k) {
      logger->warn("invalid peer public key", {{"key", key}, {"error", k.error()}});
      continue;
    }
    platform::uapi::PeerConfig pc;
    pc.publicKey = *k;
    pc.replaceAllowedIPs = true;
    for (const auto& cidr : peer.AllowedIPs) {
      auto n = parseCIDR(cidr);
      if (!n) {
        logger->warn("invalid allowed IP", {{"cidr", cidr}, {"error", n.error()}});
        continue;
      }
      Prefix p(n->second.ip, maskOnes(n->second.mask));
      pc.allowedIPs.push_back(p);
      desiredRoutes.insert(p.str());
    }
    if (!peer.Endpoint.empty()) {
      if (auto ep = resolveEndpoint(peer.Endpoint); ep) {
        pc.endpoint = *ep;
        endpointAddrs[key] = ep->addr.unmap().str();
      } else {
        logger->warn("invalid peer endpoint", {{"endpoint", peer.Endpoint}, {"error", ep.error()}});
      }
    }
    if (peer.Keepalive > 0) pc.persistentKeepaliveInterval = std::chrono::seconds(peer.Keepalive);
    cfg.peers.push_back(std::move(pc));
  }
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
  replaceCache(desired);
  return ok();
}

Status Manager::syncPeersDirect(platform::WgEngine* engine, const std::map<std::string, PeerConfig>& desired,
                                std::set<std::string>& desiredRoutes, std::set<std::string>& existingRoutes,
                                std::map<std::string, std::string>& endpointAddrs) {
  logger->info("syncing peers directly (no UAPI)", {{"peer_count", desired.size()}});
  {
    ReaderLock lock(peersMu);
    for (const auto& [_, peer] : configuredPeers) existingRoutes.insert(peer.AllowedIPs.begin(), peer.AllowedIPs.end());
  }
  logger->debug("SyncPeers: current routes from cache", {{"count", existingRoutes.size()}});

  platform::uapi::Config cfg;
  for (const auto& [key, peer] : desired) {
    auto k = parseKey(key);
    if (!k) {
      logger->warn("invalid peer public key", {{"key", key}, {"error", k.error()}});
      continue;
    }
    bool hasExit = std::ranges::any_of(peer.AllowedIPs, [](const std::string& c) { return isDefaultCIDR(c); });
    logger->info("SyncPeers: configuring peer", {{"pubkey_prefix", shortKey(key)},
                                                 {"endpoint", peer.Endpoint},
                                                 {"allowed_ips", text::listText(peer.AllowedIPs)},
                                                 {"has_exit_routes", hasExit}});
    platform::uapi::PeerConfig pc;
    pc.publicKey = *k;
    pc.replaceAllowedIPs = true;
    if (!peer.Endpoint.empty()) {
      if (auto ep = resolveEndpoint(peer.Endpoint); ep) {
        pc.endpoint = *ep;
        endpointAddrs[key] = ep->addr.unmap().str();
      } else {
        logger->warn("invalid peer endpoint, skipping", {{"endpoint", peer.Endpoint}, {"error", ep.error()}});
      }
    }
    for (const auto& cidr : peer.AllowedIPs) {
      if (cidr.find_first_of("\r\n") != std::string::npos) {
        logger->warn("allowed_ip contains newline, skipping", {{"cidr", cidr}});
        continue;
      }
      auto n = parseCIDR(cidr);
      if (!n) {
        logger->warn("invalid allowed_ip CIDR, skipping", {{"cidr", cidr}, {"error", n.error()}});
        continue;
      }
      pc.allowedIPs.emplace_back(n->second.ip, maskOnes(n->second.mask));
      desiredRoutes.insert(cidr);
    }
    pc.persistentKeepaliveInterval =
        std::chrono::seconds(peer.Keepalive < 1 ? kDefaultDirectKeepalive : peer.Keepalive);
    cfg.peers.push_back(std::move(pc));
  }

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
