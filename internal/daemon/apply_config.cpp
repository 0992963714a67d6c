// Turning one configuration record of the control plane into the state of the host: the
// WireGuard peers with their endpoints and allowed IPs, the addresses that bypass the tunnel,
// the kill switch's gateway endpoints, DNS, the block page, trust and web proxy.
#include <algorithm>
#include <set>

#include "internal/api/records_trust_validation.hpp"
#include "internal/base/text.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::daemon {

namespace {

// Keeps the first occurrence of every non-empty entry.
std::vector<std::string> dedupe(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : in) {
    if (!s.empty() && seen.insert(s).second) out.push_back(s);
  }
  return out;
}

std::string candidateEndpoint(const api::Candidate& c) { return fmt::format("{}:{}", c.IP, c.Port); }

// A web-proxy section that inspects TLS must carry a trust the agent accepts, checked before
// anything on the host changes.
Status checkTLSInspectionTrust(const log::LoggerPtr& lg, const api::ConfigResponse& in, TimePoint now) {
  // Every section is checked, also one with the proxy off and no active root: its pending
  // root alone would still be installed as trusted.
  if (!in.WebProxy) return ok();
  if (auto valid = api::ValidateTLSInspectionTrust(in.WebProxy.get(), now); !valid) {
    lg->error("rejecting SWG config before network changes", {{"error", valid.error()}});
    return fail(wrap("validate SWG TLS inspection trust", valid.error()));
  }
  return ok();
}

// The addresses that must reach the network past the tunnel: the STUN servers' IPv4
// addresses and every gateway's path candidates, each once, in that order.
std::vector<std::string> extraBypassIPs(const api::ConfigResponse& cfg) {
  std::vector<std::string> ips;
  for (const auto& server : cfg.STUNServers) {
    std::string host = server;
    if (auto hp = platform::splitHostPort(server)) host = hp->first;
    if (auto addr = platform::Addr::parse(host); addr && addr->is4()) ips.push_back(addr->str());
  }
  for (const auto& peer : cfg.Peers) {
    for (const auto& c : peer.Candidates) ips.push_back(c.IP);
  }
  if (cfg.Exit) {
    for (const auto& gw : cfg.Exit->Gateways) {
      for (const auto& c : gw.Candidates) ips.push_back(c.IP);
    }
  }
  return dedupe(ips);
}

}  // namespace

std::shared_ptr<api::ConfigResponse> cloneForApply(const api::ConfigResponse& cfg) {
  auto copy = std::make_shared<api::ConfigResponse>(cfg);
  // The exit section holds gateway records the overrides change; the other sections are
  // only ever read.
  if (copy->Exit) copy->Exit = std::make_shared<api::ExitConfig>(*copy->Exit);
  return copy;
}

// ---- the apply ----

Result<std::shared_ptr<const api::ConfigResponse>> Runtime::applyConfig(
    const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>& mgr, std::shared_ptr<const api::ConfigResponse> cfg) {
  if (!cfg) return fail("applyConfig: nil config");
  if (!mgr) return fail("applyConfig: no WireGuard manager");
  MutexLock whole(applyMu);
  return applyConfigLocked(lg, mgr, cfg);
}

Result<std::shared_ptr<const api::ConfigResponse>> Runtime::applyConfigLocked(
    const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>& mgr,
    const std::shared_ptr<const api::ConfigResponse>& given) {
  const api::ConfigResponse& in = *given;
  if (auto trusted = checkTLSInspectionTrust(lg, in, clock.now()); !trusted) return fail(trusted.error());
  dns.setFailureMode(in.DNSFailureMode);
  lg->info("applyConfig: building desired peer map", {{"peers_count", static_cast<int64_t>(in.Peers.size())}});

  const std::shared_ptr<const api::ConfigResponse> applied = prepareApplyRecord(lg, in);
  const api::ConfigResponse& cfg = *applied;
  std::map<std::string, wg::PeerConfig> desired = buildDesiredPeers(lg, cfg);
  keepActiveRelayEndpoints(lg, cfg, desired);
  mgr->SetExtraBypassIPs(extraBypassIPs(cfg));

  logFinalPeerState(lg, desired);
  // Before the device meets its peers: a raised switch would drop their first handshake,
  // and the engine tries again only after 5 s.
  killSwitch_.updateKillSwitchEndpoints(lg, desired);
  if (auto synced = mgr->SyncPeers(desired); !synced) return fail(synced.error());
  publishAppliedConfig(applied);
  applyHostPolicies(lg, mgr, cfg);
  return applied;
}

std::shared_ptr<const api::ConfigResponse> Runtime::prepareApplyRecord(const log::LoggerPtr& lg,
                                                                       const api::ConfigResponse& in) {
  auto work = cloneForApply(in);
  const std::string selfIP = currentPublicIP();
  const auto localNets = hostServices.physicalIPv4Nets();
  applyLANEndpointOverrides(lg, work->Peers, selfIP, localNets);
  if (work->Exit) applyLANEndpointOverrides(lg, work->Exit->Gateways, selfIP, localNets);
  dns.state().clearExitServer();
  return work;
}

std::map<std::string, wg::PeerConfig> Runtime::buildDesiredPeers(const log::LoggerPtr& lg,
                                                                 const api::ConfigResponse& cfg) {
  GatewayKeys gatewayPubKeys;
  for (const auto& peer : cfg.Peers) gatewayPubKeys[peer.ID] = peer.PublicKey;

  std::map<std::string, wg::PeerConfig> desired;
  if (!cfg.ServiceRoutes.empty()) {
    lg->info("applyConfig: using smart routing with ServiceRoutes",
             {{"service_count", static_cast<int64_t>(cfg.ServiceRoutes.size())}});
    applySmartRouting(lg, cfg, desired, gatewayPubKeys);
  } else {
    lg->info("applyConfig: using legacy routing (no ServiceRoutes)");
    applyLegacyRouting(lg, cfg, desired);
  }
  if (cfg.Exit && !cfg.Exit->Gateways.empty()) {
    exitRouting_.applyExitNode(lg, cfg, desired);
  } else {
    exitRouting_.clearExitNotOffered(lg, cfg);
  }
  return desired;
}

void Runtime::keepActiveRelayEndpoints(const log::LoggerPtr& lg, const api::ConfigResponse& cfg,
                                       std::map<std::string, wg::PeerConfig>& desired) {
  const std::shared_ptr<daemon::relayRotator> rotator = runRefs.rotator();
  if (!rotator) return;
  for (const auto& peer : cfg.Peers) {
    auto rs = rotator->stateOf(peer.PublicKey);
    if (!rs || rs->exhausted || rs->activeEP.empty() || rs->originalEP != peer.Endpoint) continue;
    auto it = desired.find(peer.PublicKey);
    if (it == desired.end() || it->second.Endpoint == rs->activeEP) continue;
    it->second.Endpoint = rs->activeEP;
    lg->info("preserving active relay endpoint across config apply",
             {{"peer", wg::shortKey(peer.PublicKey)}, {"endpoint", rs->activeEP}});
  }
}

void Runtime::publishAppliedConfig(const std::shared_ptr<const api::ConfigResponse>& applied) {
  // The device now carries this record: it becomes the cached one, so a re-apply starts from
  // the endpoints chosen here, and a reader keeps whichever record it took, whole.
  runRefs.setConfig(applied);
  SetLastConfig(applied);
}

void Runtime::applyHostPolicies(const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>& mgr,
                                const api::ConfigResponse& cfg) {
  dns.applyDNSRecords(lg, cfg);
  dns.applyBlockPage(cfg);
  dns.apply(lg, cfg, false);
  webProxy.apply(lg, cfg, board_.snapshot().status.ExitNodeID);
  verifier.maybeVerify(lg, mgr, cfg);
}

void Runtime::placeAwaitedWebProxy(loopState& ls) {
  const auto due = webProxy.placementDue(ls.webProxyPlacementAt, [this] { return board_.snapshot().status.ExitNodeID; });
  if (!due) return;
  // Under the apply lock, like every pass, on the record last applied.
  MutexLock whole(applyMu);
  const auto cfg = runRefs.config();
  if (!cfg) return;
  if (due->retryTrust) webProxy.applyTrust(logger, *cfg);
  webProxy.applySteering(logger, *cfg, board_.snapshot().status.ExitNodeID);
}

Result<std::shared_ptr<const api::ConfigResponse>> Runtime::applyCachedConfig(const log::LoggerPtr& lg,
                                                                               const std::shared_ptr<wg::Manager>& mgr) {
  if (!mgr) return fail("applyConfig: no WireGuard manager");
  MutexLock whole(applyMu);
  // Read under the apply lock: the record an apply just published, never an older one.
  const std::shared_ptr<const api::ConfigResponse> cached = runRefs.config();
  if (!cached) return fail(errNoCachedConfig);
  return applyConfigLocked(lg, mgr, cached);
}

void Runtime::reapplyCachedConfig(const std::shared_ptr<wg::Manager>& mgr, const std::string& reason) {
  auto applied = applyCachedConfig(logger, mgr);
  if (!applied && errors::is(applied.error(), errNoCachedConfig)) return;
  if (!applied) {
    logger->warn("config reapply failed", {{"reason", reason}, {"error", applied.error()}});
  } else {
    logger->info("config reapplied", {{"reason", reason}});
  }
}

// ---- routing ----

void Runtime::applySmartRouting(const log::LoggerPtr& lg, const api::ConfigResponse& cfg,
                                std::map<std::string, wg::PeerConfig>& desired, const GatewayKeys& gatewayPubKeys) {
  std::map<std::string, const api::PeerConfig*> peersByID;
  for (const auto& peer : cfg.Peers) {
    desired[peer.PublicKey] =
        wg::PeerConfig{peer.PublicKey, peer.Endpoint, gatewayTunnelCIDRs(peer), static_cast<int>(peer.Keepalive)};
    peersByID[peer.ID] = &peer;
  }
  const std::shared_ptr<failoverSupervisor> supervisor = runRefs.supervisor();
  if (supervisor) supervisor->syncServiceRoutes(cfg.ServiceRoutes, gatewayPubKeys);

  for (const auto& route : cfg.ServiceRoutes) {
    if (route.CIDR.empty() || route.Gateways.empty()) continue;
    std::string chosen = supervisor ? supervisor->selectGatewayForRoute(route.CIDR, route.Gateways, gatewayPubKeys)
                                    : std::string();
    if (chosen.empty()) {
      for (const auto& choice : route.Gateways) {
        if (peersByID.count(choice.GatewayID) != 0) {
          chosen = choice.GatewayID;
          break;
        }
      }
    }
    if (chosen.empty()) {
      lg->warn("no available gateway for service",
               {{"service_id", route.ServiceID}, {"service_name", route.Name}, {"cidr", route.CIDR}});
      continue;
    }
    auto peerIt = peersByID.find(chosen);
    if (peerIt == peersByID.end()) {
      lg->warn("selected gateway not in peer list",
               {{"service_id", route.ServiceID}, {"cidr", route.CIDR}, {"gateway_id", chosen}});
      continue;
    }
    desired[peerIt->second->PublicKey].AllowedIPs.push_back(route.CIDR);
    const std::string health = supervisor ? supervisor->localGatewayStatus(chosen) : std::string("healthy");
    int64_t latency = 0;
    for (const auto& choice : route.Gateways) {
      if (choice.GatewayID == chosen) {
        latency = choice.LatencyMs;
        break;
      }
    }
    lg->info("service route assigned", {{"service_id", route.ServiceID},
                                        {"service_name", route.Name},
                                        {"cidr", route.CIDR},
                                        {"gateway_id", chosen},
                                        {"gateway_health", health},
                                        {"gateway_latency_ms", latency}});
    if (supervisor) supervisor->assignActiveGatewayForRoute(route.CIDR, chosen);
  }
  for (auto& [key, peer] : desired) peer.AllowedIPs = dedupe(peer.AllowedIPs);
}

// Each range goes to one gateway in the device (WireGuard gives a range to one peer only): the
// gateway the failover supervisor has it on, so that a move it decided and reported is the
// move the device makes; before the supervisor tracks the range, or when its gateway is no
// longer configured, the first gateway that lists it. A gateway's own tunnel address stays
// with the gateways that list it.
void Runtime::applyLegacyRouting(const log::LoggerPtr& lg, const api::ConfigResponse& cfg,
                                 std::map<std::string, wg::PeerConfig>& desired) {
  auto rangesOf = [&](const api::PeerConfig& peer) {
    return dedupe(peer.AllowedIPs.empty() ? cfg.AllowedRoutes : peer.AllowedIPs);
  };
  std::set<std::string> configured;
  for (const auto& peer : cfg.Peers) configured.insert(peer.ID);
  const std::shared_ptr<failoverSupervisor> supervisor = runRefs.supervisor();
  std::vector<std::string> ranges;  // in the order the gateways list them
  std::map<std::string, std::string> carrierOf;
  for (const auto& peer : cfg.Peers) {
    for (const auto& range : rangesOf(peer)) {
      if (isGatewayTunnelCIDR(range) || carrierOf.contains(range)) continue;
      const std::string active = supervisor ? supervisor->activeGatewayOfRoute(range) : std::string();
      carrierOf[range] = configured.contains(active) ? active : peer.ID;
      ranges.push_back(range);
      if (!active.empty() && active != carrierOf[range]) supervisor->assignActiveGatewayForRoute(range, peer.ID);
    }
  }

  for (const auto& peer : cfg.Peers) {
    std::vector<std::string> routes;
    for (const auto& range : rangesOf(peer)) {
      if (isGatewayTunnelCIDR(range) || carrierOf[range] == peer.ID) routes.push_back(range);
    }
    // Ranges the supervisor moved here from a gateway that failed, although this one does not
    // list them.
    for (const auto& range : ranges) {
      if (carrierOf[range] == peer.ID) routes.push_back(range);
    }
    for (auto& cidr : gatewayTunnelCIDRs(peer)) routes.push_back(std::move(cidr));
    routes = dedupe(routes);
    desired[peer.PublicKey] = wg::PeerConfig{peer.PublicKey, peer.Endpoint, routes, static_cast<int>(peer.Keepalive)};
    lg->info("applyConfig: legacy peer config", {{"gateway_id", peer.ID},
                                                 {"gateway_name", peer.Name},
                                                 {"pubkey_prefix", wg::shortKey(peer.PublicKey)},
                                                 {"allowed_ips", text::listText(routes)}});
  }
}

void logFinalPeerState(const log::LoggerPtr& logger, const std::map<std::string, wg::PeerConfig>& desired) {
  logger->info("applyConfig: final desired peer map before SyncPeers");
  std::vector<std::string> exitPeers;
  for (const auto& [key, peer] : desired) {
    const bool hasExit = std::any_of(peer.AllowedIPs.begin(), peer.AllowedIPs.end(),
                                     [](const std::string& ip) { return ip == "0.0.0.0/0" || ip == "::/0"; });
    if (hasExit) exitPeers.push_back(wg::shortKey(key));
    logger->info("applyConfig: final peer", {{"pubkey_prefix", wg::shortKey(key)},
                                             {"endpoint", peer.Endpoint},
                                             {"allowed_ips", text::listText(peer.AllowedIPs)},
                                             {"has_exit_routes", hasExit}});
  }
  if (exitPeers.size() > 1) {
    logger->warn("applyConfig: WARNING - multiple peers have exit routes, this will cause routing conflicts!",
                 {{"peers", text::listText(exitPeers)}});
  } else if (exitPeers.size() == 1) {
    logger->info("applyConfig: single exit peer verified", {{"peer", exitPeers.front()}});
  } else {
    logger->info("applyConfig: no exit routes configured");
  }
}

// ---- hosts file, public address ----

std::string Runtime::currentPublicIP() const { return runRefs.publicIP(); }

void Runtime::setPublicIPFromEndpoint(const std::string& endpoint) {
  auto hp = platform::splitHostPort(endpoint);
  runRefs.setPublicIP(hp ? hp->first : std::string());
}

// ---- gateway endpoints ----

void applyLANEndpointOverrides(const log::LoggerPtr& logger, std::vector<api::PeerConfig>& gateways,
                               const std::string& selfPublicIP, const std::vector<platform::Prefix>& localNets) {
  for (auto& gw : gateways) {
    const std::string desired = desiredGatewayEndpoint(selfPublicIP, localNets, gw);
    if (desired.empty() || desired == gw.Endpoint) continue;
    if (isHostCandidateEndpoint(desired, gw)) {
      logger->info("gateway shares our public IP, using LAN endpoint", {{"gateway_id", gw.ID},
                                                                        {"gateway_name", gw.Name},
                                                                        {"public_endpoint", gw.Endpoint},
                                                                        {"lan_endpoint", desired},
                                                                        {"self_public_ip", selfPublicIP}});
    } else {
      logger->info("gateway no longer LAN-adjacent, reverting to public endpoint", {{"gateway_id", gw.ID},
                                                                                    {"gateway_name", gw.Name},
                                                                                    {"lan_endpoint", gw.Endpoint},
                                                                                    {"public_endpoint", desired}});
    }
    gw.Endpoint = desired;
  }
}

std::string desiredGatewayEndpoint(const std::string& selfPublicIP, const std::vector<platform::Prefix>& localNets,
                                   const api::PeerConfig& gw) {
  const std::string direct = directPublicEndpoint(gw);
  if (direct.empty()) return "";
  if (!selfPublicIP.empty()) {
    auto hp = platform::splitHostPort(direct);
    if (!hp) return direct;
    if (hp->first == selfPublicIP) {
      if (std::string lan = lanCandidateEndpoint(localNets, gw); !lan.empty()) return lan;
    }
  }
  return direct;
}

std::string directPublicEndpoint(const api::PeerConfig& gw) {
  for (const auto& c : gw.Candidates) {
    if (c.Proto == "udp" && c.Type == "srflx" && !c.IP.empty() && c.Port > 0) return candidateEndpoint(c);
  }
  if (isHostCandidateEndpoint(gw.Endpoint, gw)) return "";
  return gw.Endpoint;
}

std::string lanCandidateEndpoint(const std::vector<platform::Prefix>& localNets, const api::PeerConfig& gw) {
  for (const auto& c : gw.Candidates) {
    if (c.Proto != "udp" || c.Type != "host" || c.Port <= 0) continue;
    auto addr = platform::Addr::parse(c.IP);
    if (!addr) continue;
    for (const auto& net : localNets) {
      if (net.contains(*addr)) return candidateEndpoint(c);
    }
  }
  return "";
}

bool isHostCandidateEndpoint(const std::string& endpoint, const api::PeerConfig& gw) {
  if (endpoint.empty()) return false;
  return std::any_of(gw.Candidates.begin(), gw.Candidates.end(), [&](const api::Candidate& c) {
    return c.Type == "host" && candidateEndpoint(c) == endpoint;
  });
}

bool isDirectGatewayEndpoint(const std::string& endpoint, const api::PeerConfig& gw) {
  if (endpoint.empty()) return false;
  if (endpoint == gw.Endpoint) return true;
  return std::any_of(gw.Candidates.begin(), gw.Candidates.end(), [&](const api::Candidate& c) {
    return c.Proto == "udp" && c.Type != "relay" && candidateEndpoint(c) == endpoint;
  });
}

std::string tunnelIPv6CIDR(std::string_view address, std::string_view cidr) {
  std::string_view c = text::trimSpace(cidr);
  if (!c.empty()) return std::string(c);
  std::string_view a = text::trimSpace(address);
  if (a.empty()) return "";
  if (a.find('/') != std::string_view::npos) return std::string(a);
  return std::string(a) + "/128";
}

}  // namespace torvane::daemon
