// The connected session's DNS watch: resolver drift, the resolver policy's refresh and the
// local proxy's upstream order.
#include "internal/daemon/dns_watch.hpp"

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

DNSWatch::DNSWatch(Deps deps)
    : logger_(std::move(deps.logger)),
      clock_(deps.clock),
      dnsManager_(std::move(deps.dnsManager)),
      steering_(deps.steering),
      runRefs_(deps.runRefs),
      applyMu_(deps.applyMu),
      engineRunning_(std::move(deps.engineRunning)),
      reassertNetwork_(std::move(deps.reassertNetwork)) {}

// ---- drift ----

void DNSWatch::checkDrift(const std::shared_ptr<wg::Manager>& mgr) {
  if (detectDrift(logger_)) {
    reassertNetwork_(mgr);
    confirmDriftRepair(logger_);
    return;
  }
  // A server the computer refused to take has no applied steering to drift from: without
  // this, nothing would try it again before the next configuration arrives.
  (void)retryRedirection(logger_);
}

bool DNSWatch::detectDrift(const log::LoggerPtr& lg) {
  const std::string applied = steering_.state().appliedServer();
  const bool running = engineRunning_();
  if (!running || applied.empty() || !dnsManager_) {
    (void)steering_.state().endDrift();
    return false;
  }
  const ResolverVerification live = dnsManager_->VerifyResolver(applied);
  const ResolverVerification rec = steering_.recordVerification(live.State, live.Reason, live.Details);
  if (rec.State == "unknown") return false;
  if (rec.State == "verified") {
    if (steering_.state().endDrift()) lg->info("system DNS resolver matches the applied takeover again", {{"applied_dns_server", applied}});
    return false;
  }
  const auto [wasActive, occurrence] = steering_.state().noteDrift();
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

void DNSWatch::confirmDriftRepair(const log::LoggerPtr& lg) {
  const std::string applied = steering_.state().appliedServer();
  if (applied.empty() || !dnsManager_) return;
  const ResolverVerification live = dnsManager_->VerifyResolver(applied);
  const ResolverVerification rec = steering_.recordVerification(live.State, live.Reason, live.Details);
  if (rec.State == "unknown") return;
  if (rec.State == "verified") {
    (void)steering_.state().endDrift();
    lg->info("DNS takeover re-applied after resolver drift", {{"applied_dns_server", applied}});
    return;
  }
  lg->warn("system DNS resolver still drifted after re-apply, will retry",
           {{"applied_dns_server", applied}, {"reason", rec.Reason}, {"details", detailsText(rec.Details)}});
}

bool DNSWatch::retryRedirection(const log::LoggerPtr& lg) {
  if (!engineRunning_() || !steering_.state().choiceInputs().redirectErr) return false;
  // Under the apply lock, like every apply of the last configuration: an exit switch or a
  // failover running meanwhile does not interleave its choice with this one.
  MutexLock whole(applyMu_);
  const std::shared_ptr<const api::ConfigResponse> last = runRefs_.policyConfig();
  if (!last) return false;
  steering_.apply(lg, *last, true);
  return true;
}

// ---- resolver policy ----

void DNSWatch::refreshResolverPolicy(const Context& ctx, api::Client& client) {
  if (const auto cached = runRefs_.config(); !cached || !cached->DNSResolverPolicy) return;
  auto [fctx, cancel] = withTimeout(ctx, kResolverPolicyFetchTimeout, clock_);
  CancelGuard guard(cancel);
  auto fetched = client.FetchDNSResolverPolicy(fctx);
  if (!fetched) {
    logger_->warn("DNS resolver eligibility refresh failed; retaining last authenticated pool",
                 {{"error", fetched.error()}});
    return;
  }
  applyRefreshedResolverPolicy(*fetched);
}

void DNSWatch::applyRefreshedResolverPolicy(const api::DNSResolverPolicy& policy) {
  // Under the apply lock: an apply running meanwhile (an exit switch, a failover) would
  // otherwise publish its copy, with the old policy, over this one.
  MutexLock whole(applyMu_);
  const std::shared_ptr<const api::ConfigResponse> cached = runRefs_.config();
  if (!cached) return;
  auto copy = std::make_shared<api::ConfigResponse>(*cached);
  copy->DNSResolverPolicy = resolverPolicyForPeers(&policy, copy->Peers);
  const std::shared_ptr<const api::ConfigResponse> updated = std::move(copy);
  if (!runRefs_.replaceConfig(cached, updated)) return;
  // Both stores of the last configuration keep the same record.
  runRefs_.setPolicyConfig(updated);
  steering_.apply(logger_, *updated, false);
}

Duration DNSWatch::resolverRefreshDelay() const {
  return steering_.resolverPoolUnavailable(steering_.state().resolverPolicy().get()) ? kEmptyResolverPoolRefresh
                                                                                    : kResolverPolicyRefresh;
}

// ---- proxy upstreams ----

void DNSWatch::refreshUpstream(const std::vector<api::PeerConfig>& gateways,
                               const std::map<std::string, TimePoint>& handshakes, TimePoint now) {
  const std::shared_ptr<DNSProxy> proxy = steering_.state().proxyInUse();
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
