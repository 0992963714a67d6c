// Which resolver the computer uses while connected. In order of precedence: a server the
// device policy names; else the local DNS proxy in front of the exit gateway's resolver, a
// healthy gateway's resolver or the pool a required resolver policy prescribes; else, when
// the proxy cannot run, the gateway's resolver directly. Without any of these, steering ends.
#include <set>

#include "internal/base/text.hpp"
#include "internal/daemon/dns_steering.hpp"
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

namespace {

// The canonical address of a tunnel field (an address or a range), empty when it is neither.
std::string tunnelFieldAddress(std::string_view field) { return extractIP(text::trimSpace(field)); }

// The local proxy's address, known without parsing.
resolver::ServerAddress localProxyServer() {
  return {std::string(kLocalDNSProxyAddress), platform::Addr::v4({127, 0, 0, 1})};
}

// A gateway resolver the computer is pointed at directly. Its text is one the agent wrote
// from a parsed address; should it not parse, it goes on without an address, which the
// resolver steering refuses as it refuses such a text.
resolver::ServerAddress gatewayServer(const std::string& gatewayDNS) {
  auto parsed = resolver::parseServer(gatewayDNS);
  return parsed ? std::move(*parsed) : resolver::ServerAddress{gatewayDNS, {}};
}

}  // namespace

std::string gatewayResolverAddress(const api::PeerConfig& gw) {
  if (auto v6 = tunnelFieldAddress(gw.TunnelIPv6); !v6.empty()) return v6;
  return tunnelFieldAddress(gw.TunnelAddress);
}

std::shared_ptr<api::DNSResolverPolicy> resolverPolicyForPeers(const api::DNSResolverPolicy* policy,
                                                               const std::vector<api::PeerConfig>& gateways) {
  if (policy == nullptr) return nullptr;
  std::set<std::string> tunnelAddrs;
  for (const auto& gw : gateways) {
    for (const auto& a : {tunnelFieldAddress(gw.TunnelAddress), tunnelFieldAddress(gw.TunnelIPv6),
                          extractTunnelIP(gw.AllowedIPs)}) {
      if (auto addr = platform::Addr::parse(a)) tunnelAddrs.insert(addr->unmap().str());
    }
  }
  auto out = std::make_shared<api::DNSResolverPolicy>();
  out->Required = policy->Required;
  // Each kept entry goes on to the proxy's pool and, when the proxy cannot run, to the
  // computer's resolver settings: only an exact address is taken, in its canonical form.
  for (const auto& entry : policy->Addresses) {
    auto addr = platform::Addr::parse(entry);
    if (!addr) continue;
    std::string canonical = addr->unmap().str();
    if (tunnelAddrs.contains(canonical)) out->Addresses.push_back(std::move(canonical));
  }
  return out;
}

std::string DNSSteering::pickGatewayDNSHealthy(const std::vector<api::PeerConfig>& gateways) {
  const std::shared_ptr<failoverSupervisor> sup = runRefs_.supervisor();
  std::string first;
  for (const auto& gw : gateways) {
    std::string addr = gatewayResolverAddress(gw);
    if (addr.empty()) continue;
    if (!sup || sup->localGatewayStatus(gw.ID) != "unreachable") return addr;
    if (first.empty()) first = std::move(addr);
  }
  return first;
}

void DNSSteering::apply(const log::LoggerPtr& log, const api::ConfigResponse& cfg, bool force) {
  // Without this lock two callers (the engine's apply and an exit switch, say) could both
  // read the same applied server, decide, and apply and record in either order.
  MutexLock choice(state_.choiceMu());

  const std::shared_ptr<api::DNSResolverPolicy> policy = resolverPolicyForPeers(cfg.DNSResolverPolicy.get(), cfg.Peers);
  if (!dnsManager_) {
    log->debug("no DNS manager, skipping DNS config");
    return;
  }

  const DNSState::ChoiceInputs in = state_.choiceInputs();
  const std::optional<resolver::ServerAddress> policyDNS = pickPolicyDNS(cfg.DevicePolicy.get());
  installResolverPolicy(log, policy);

  const bool required = policy && policy->Required;
  std::string gatewayDNS = in.exitServer.empty() ? pickGatewayDNSHealthy(cfg.Peers) : in.exitServer;
  if (required) gatewayDNS = policy->Addresses.empty() ? "" : policy->Addresses.front();

  std::optional<resolver::ServerAddress> desired = chooseServer(log, policyDNS, gatewayDNS, required);
  if (!desired) {
    endSteering(log, in);
    return;
  }
  if (desired->given == in.applied && !unchangedNeedsApply(log, *desired, gatewayDNS, force, in.redirectErr)) return;
  setServer(log, *desired, in.applied);
}

void DNSSteering::installResolverPolicy(const log::LoggerPtr& log, const std::shared_ptr<api::DNSResolverPolicy>& policy) {
  // Under the services' lock: a teardown stopping the proxy does not interleave.
  MutexLock services(servicesMu_);
  const auto [previous, proxy] = state_.replaceResolverPolicy(policy);
  const bool wasUnavailable = resolverPoolUnavailable(previous.get());
  const bool nowUnavailable = resolverPoolUnavailable(policy.get());
  if (proxy) {
    if (policy && policy->Required) {
      proxy->SetPermittedUpstreams(policy->Addresses);
    } else {
      proxy->ClearPermittedUpstreams();
    }
  }
  const bool required = policy && policy->Required;
  if (nowUnavailable && !wasUnavailable) {
    log->warn(
        "filtered DNS pool is empty: no gateway has verified the required policy; failing closed until eligibility "
        "is restored",
        {{"refresh_interval", kEmptyResolverPoolRefresh}});
  } else if (wasUnavailable && !nowUnavailable && required) {
    log->info("filtered DNS pool restored", {{"resolvers", text::join(policy->Addresses, ",")}});
  }
}

std::optional<resolver::ServerAddress> DNSSteering::chooseServer(
    const log::LoggerPtr& log, const std::optional<resolver::ServerAddress>& policyDNS, const std::string& gatewayDNS,
    bool required) {
  if (policyDNS) {
    stopProxy();
    return policyDNS;
  }
  if (gatewayDNS.empty() && !required) return std::nullopt;
  if (ensureProxy(log, gatewayDNS)) return localProxyServer();
  // Under a required policy without addresses the computer stays on the local address: the
  // pool fails closed.
  return gatewayDNS.empty() ? localProxyServer() : gatewayServer(gatewayDNS);
}

void DNSSteering::endSteering(const log::LoggerPtr& log, const DNSState::ChoiceInputs& in) {
  if (in.applied.empty()) {
    disableLeakGuard("DNS steering is not configured");
    if (in.redirectErr) state_.clearRedirectError();
    return;
  }
  stopProxy();
  if (auto st = dnsManager_->ClearExitDNS(); !st) {
    log->warn("failed to clear DNS configuration", {{"error", st.error()}, {"previous_dns_server", in.applied}});
    return;
  }
  state_.recordCleared();
  disableLeakGuard("DNS steering was cleared");
  log->info("DNS configuration cleared", {{"previous_dns_server", in.applied}});
}

bool DNSSteering::unchangedNeedsApply(const log::LoggerPtr& log, resolver::ServerAddress& desired,
                                      const std::string& gatewayDNS, bool force, bool redirectErr) {
  if (desired.given == kLocalDNSProxyAddress && !gatewayDNS.empty() && !ensureProxy(log, gatewayDNS)) {
    desired = gatewayServer(gatewayDNS);
    return true;
  }
  if (force) return true;
  const ResolverVerification live = dnsManager_->VerifyResolver(desired.given);
  const ResolverVerification rec = recordVerification(live.State, live.Reason, live.Details);
  if (rec.State == "drift") {
    log->warn("live DNS configuration drifted despite unchanged desired state; re-applying",
              {{"dns_server", desired.given}, {"reason", rec.Reason}, {"details", text::join(rec.Details, "; ")}});
    return true;
  }
  if (redirectErr) state_.clearRedirectError();
  return false;
}

void DNSSteering::setServer(const log::LoggerPtr& log, const resolver::ServerAddress& server,
                            const std::string& previous) {
  const std::string& desired = server.given;
  if (auto st = dnsManager_->SetExitDNS(server); !st) {
    const std::string msg = fmt::format("failed to apply DNS server {}: {}", desired, st.error().message());
    const bool repeated = state_.noteRedirectError(msg);
    if (repeated) {
      log->debug("DNS redirection still failing, will retry next poll",
                 {{"error", st.error()}, {"dns_server", desired}});
    } else {
      log->error(
          "DNS redirection NOT applied — endpoint DNS is not routed through the gateway, content filtering will NOT "
          "apply on this host",
          {{"error", st.error()}, {"dns_server", desired}});
    }
    (void)recordVerification("unknown", msg, {});
    return;
  }
  state_.recordApplied(desired);
  log->info("DNS configured via gateway", {{"dns_server", desired}, {"previous_dns_server", previous}});
  const ResolverVerification live = dnsManager_->VerifyResolver(desired);
  (void)recordVerification(live.State, live.Reason, live.Details);
  refreshConflicts();
}

}  // namespace torvane::daemon
