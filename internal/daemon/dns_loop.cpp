// DNS work of the connected session: resolver drift, the resolver policy's refresh and the
// local proxy's upstream order.
#include "internal/base/text.hpp"
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

namespace {

using namespace std::chrono_literals;

// The resolver policy is fetched again this often while its pool is available.
constexpr Duration kResolverPolicyRefresh = 60s;
constexpr Duration kResolverPolicyFetchTimeout = 5s;

std::string detailsText(const std::vector<std::string>& details) { return text::join(details, "; "); }

// The bare address of a gateway's tunnel field, empty when it holds none.
std::string tunnelFieldAddress(std::string_view field) { return extractIP(text::trimSpace(field)); }

}  // namespace

// ---- drift ----

bool Runtime::detectDNSDrift(const log::LoggerPtr& lg) {
  const std::string applied = dns.state().appliedServer();
  const bool running = board_.engineRunning();
  if (!running || applied.empty() || !dnsManager) {
    (void)dns.state().endDrift();
    return false;
  }
  const ResolverVerification live = dnsManager->VerifyResolver(applied);
  const ResolverVerification rec = dns.recordVerification(live.State, live.Reason, live.Details);
  if (rec.State == "unknown") return false;
  if (rec.State == "verified") {
    if (dns.state().endDrift()) lg->info("system DNS resolver matches the applied takeover again", {{"applied_dns_server", applied}});
    return false;
  }
  const auto [wasActive, occurrence] = dns.state().noteDrift();
  if (!wasActive) {
    lg->warn("system DNS resolver drifted from applied takeover — DNS is bypassing SWG filtering (fail-open), re-applying",
             {{"applied_dns_server", applied},
              {"reason", rec.Reason},
              {"details", detailsText(rec.Details)},
              {"occurrence", occurrence}});
  } else {
    lg->debug("system DNS resolver still drifted from applied takeover",
              {{"applied_dns_server", applied}, {"reason", rec.Reason}, {"details", detailsText(rec.Details)}});
  }
  return true;
}

void Runtime::confirmDNSDriftRepair(const log::LoggerPtr& lg) {
  const std::string applied = dns.state().appliedServer();
  if (applied.empty() || !dnsManager) return;
  const ResolverVerification live = dnsManager->VerifyResolver(applied);
  const ResolverVerification rec = dns.recordVerification(live.State, live.Reason, live.Details);
  if (rec.State == "unknown") return;
  if (rec.State == "verified") {
    (void)dns.state().endDrift();
    lg->info("DNS takeover re-applied after resolver drift", {{"applied_dns_server", applied}});
    return;
  }
  lg->warn("system DNS resolver still drifted after re-apply, will retry",
           {{"applied_dns_server", applied}, {"reason", rec.Reason}, {"details", detailsText(rec.Details)}});
}

bool Runtime::retryDNSRedirection(const log::LoggerPtr& lg) {
  if (!board_.engineRunning() || !dns.state().choiceInputs().redirectErr) return false;
  // Under the apply lock, like every apply of the last configuration: an exit switch or a
  // failover running meanwhile does not interleave its choice with this one.
  MutexLock whole(applyMu);
  const std::shared_ptr<const api::ConfigResponse> last = GetLastConfig();
  if (!last) return false;
  dns.apply(lg, *last, true);
  return true;
}

// ---- resolver policy ----

void Runtime::refreshDNSResolverPolicy(const Context& ctx, api::Client& client) {
  if (const auto cached = runRefs.config(); !cached || !cached->DNSResolverPolicy) return;
  auto [fctx, cancel] = withTimeout(ctx, kResolverPolicyFetchTimeout, clock);
  CancelGuard guard(cancel);
  auto fetched = client.FetchDNSResolverPolicy(fctx);
  if (!fetched) {
    logger->warn("DNS resolver eligibility refresh failed; retaining last authenticated pool",
                 {{"error", fetched.error()}});
    return;
  }
  applyRefreshedDNSResolverPolicy(*fetched);
}

void Runtime::applyRefreshedDNSResolverPolicy(const api::DNSResolverPolicy& policy) {
  // Under the apply lock: an apply running meanwhile (an exit switch, a failover) would
  // otherwise publish its copy, with the old policy, over this one.
  MutexLock whole(applyMu);
  const std::shared_ptr<const api::ConfigResponse> cached = runRefs.config();
  if (!cached) return;
  auto copy = std::make_shared<api::ConfigResponse>(*cached);
  copy->DNSResolverPolicy = resolverPolicyForPeers(&policy, copy->Peers);
  const std::shared_ptr<const api::ConfigResponse> updated = std::move(copy);
  if (!runRefs.replaceConfig(cached, updated)) return;
  // Both stores of the last configuration keep the same record.
  SetLastConfig(updated);
  dns.apply(logger, *updated, false);
}

Duration Runtime::dnsResolverRefreshDelay() const {
  return board_.resolverPoolUnavailable(dns.state().resolverPolicy().get()) ? kEmptyResolverPoolRefresh
                                                                         : kResolverPolicyRefresh;
}

// ---- proxy upstreams ----

void Runtime::refreshDNSUpstream(const std::vector<api::PeerConfig>& gateways,
                                 const std::map<std::string, TimePoint>& handshakes, TimePoint now) {
  const std::shared_ptr<DNSProxy> proxy = dns.state().proxyInUse();
  if (!proxy) return;
  std::vector<std::string> live, rest;
  for (const auto& gw : gateways) {
    auto hs = handshakes.find(gw.PublicKey);
    const bool fresh = hs != handshakes.end() && hs->second != TimePoint{} && now - hs->second < kHandshakeStale;
    for (std::string_view field : {std::string_view(gw.TunnelAddress), std::string_view(gw.TunnelIPv6)}) {
      if (std::string ip = tunnelFieldAddress(field); !ip.empty()) (fresh ? live : rest).push_back(std::move(ip));
    }
  }
  live.insert(live.end(), rest.begin(), rest.end());
  proxy->SetUpstreams(live);
}

}  // namespace torvane::daemon
