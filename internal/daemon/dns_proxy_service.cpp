// The local DNS proxy of internal/dns as the connection engine uses it.
#include "internal/daemon/services_hostpolicy.hpp"
#include "internal/dns/proxy.hpp"

namespace torvane::daemon {

namespace {

class LocalDNSProxy final : public DNSProxy {
 public:
  explicit LocalDNSProxy(std::shared_ptr<dns::Proxy> proxy) : proxy_(std::move(proxy)) {}

  Status Start() override { return proxy_->Start(); }
  Status Stop() override { return proxy_->Stop(); }
  void SetPermittedUpstreams(const std::vector<std::string>& addrs) override { proxy_->SetPermittedUpstreams(addrs); }
  void ClearPermittedUpstreams() override { proxy_->ClearPermittedUpstreams(); }
  std::string Upstream() override { return proxy_->Upstream(); }
  void SetUpstreams(const std::vector<std::string>& addrs) override { proxy_->SetUpstreams(addrs); }
  void SetUpstreamMembers(const std::vector<std::string>& addrs) override { proxy_->SetUpstreamMembers(addrs); }
  void SetBlockCallback(std::function<void(const BlockNotice&)> onBlocked) override {
    if (!onBlocked) {
      proxy_->SetBlockMetadataCallback(nullptr);
      return;
    }
    proxy_->SetBlockMetadataCallback([onBlocked = std::move(onBlocked)](const dns::BlockMetadata& m) {
      onBlocked(BlockNotice{m.Domain, m.CorrelationID, m.Category, m.ReasonCode, systemClock().now()});
    });
  }
  DNSProxyDegradation Degraded() override {
    const auto [degraded, since] = proxy_->Degraded();
    return {degraded, since};
  }
  std::map<std::string, uint64_t> Counters() override {
    const dns::ProxyStats s = proxy_->Stats();
    return {
        {"queries", s.Queries},
        {"answered", s.Answered},
        {"stale_served", s.StaleServed},
        {"client_failures", s.ClientFailures},
        {"failovers", s.Failovers},
        {"outage_episodes", s.OutageEpisodes},
        {"upstream_attempts", s.UpstreamAttempts},
        {"upstream_timeouts", s.UpstreamTimeouts},
        {"upstream_net_errors", s.UpstreamNetErrors},
        {"upstream_servfails", s.UpstreamServfails},
        {"upstream_refused", s.UpstreamRefused},
        {"upstream_unusable", s.UpstreamUnusable},
        {"latency_le_100ms", s.LatencyLE100ms},
        {"latency_le_500ms", s.LatencyLE500ms},
        {"latency_le_1s", s.LatencyLE1s},
        {"latency_le_2500ms", s.LatencyLE2500ms},
        {"latency_gt_2500ms", s.LatencyGT2500ms},
    };
  }

 private:
  const std::shared_ptr<dns::Proxy> proxy_;
};

}  // namespace

std::shared_ptr<DNSProxy> NewDNSProxy(const std::string& upstream, const log::LoggerPtr& logger) {
  auto proxy = dns::Proxy::NewProxy(logger);
  if (!upstream.empty()) proxy->SetUpstream(upstream);
  return std::make_shared<LocalDNSProxy>(std::move(proxy));
}

}  // namespace torvane::daemon
