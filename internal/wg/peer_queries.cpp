// What the device holds: its peers with handshake, counters and endpoints, and the totals.
#include "internal/wg/manager.hpp"

namespace torvane::wg {

std::vector<Peer> Manager::peersFromCache() const {
  std::vector<Peer> out;
  for (const auto& [key, peer] : cachedPeers()) {
    Peer p;
    p.PublicKey = key;
    p.Endpoint = peer.Endpoint;
    p.AllowedIPs = peer.AllowedIPs;
    out.push_back(std::move(p));
  }
  return out;
}

Result<Stats> Manager::GetStats() {
  auto dev = device();
  if (dev && !dev->HasUAPI()) {
    // The direct path degrades to the cache rather than failing.
    Stats fallback{static_cast<int>(cachedPeers().size()), 0, 0};
    platform::WgEngine* engine = dev->Device();
    if (engine == nullptr) return fallback;
    auto out = engine->ipcGet();
    if (!out) {
      logger->warn("failed to read wireguard stats from engine", {{"error", out.error()}});
      return fallback;
    }
    Stats s;
    for (const auto& p : parseIpcGetPeers(*out)) {
      ++s.Peers;
      s.RXBytes += p.RXBytes;
      s.TXBytes += p.TXBytes;
    }
    return s;
  }
  auto current = client->device(InterfaceName());
  if (!current) return fail(wrap("get device", current.error()));
  Stats s;
  s.Peers = static_cast<int>(current->peers.size());
  for (const auto& p : current->peers) {
    s.RXBytes += p.receiveBytes;
    s.TXBytes += p.transmitBytes;
  }
  return s;
}

Result<std::vector<Peer>> Manager::GetPeers() {
  auto dev = device();
  if (dev && !dev->HasUAPI()) {
    platform::WgEngine* engine = dev->Device();
    if (engine == nullptr) return peersFromCache();
    auto out = engine->ipcGet();
    if (!out) {
      logger->warn("failed to read wireguard device state from engine", {{"error", out.error()}});
      return peersFromCache();
    }
    return parseIpcGetPeers(*out);
  }
  auto current = client->device(InterfaceName());
  if (!current) return fail(wrap("get device", current.error()));
  std::vector<Peer> out;
  for (const auto& d : current->peers) {
    Peer p;
    p.PublicKey = keyString(d.publicKey);
    if (d.endpoint) p.Endpoint = d.endpoint->str();
    for (const auto& ip : d.allowedIPs) p.AllowedIPs.push_back(ip.masked().str());
    p.LastHandshake = d.lastHandshakeTime;
    p.RXBytes = d.receiveBytes;
    p.TXBytes = d.transmitBytes;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace torvane::wg
