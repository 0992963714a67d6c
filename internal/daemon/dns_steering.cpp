// What the DNS steering reports (the heartbeat's fields, the local proxy's figures) and the
// removal of its settings at start-up, at teardown and on every apply.
#include <array>
#include <chrono>
#include <map>
#include <utility>

#include "internal/base/text.hpp"
#include "internal/daemon/dns_steering.hpp"
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

namespace {

constexpr std::string_view kStrictGuardNotProtected = "strict DNS leak guard is not protected";

// The proxy's counters by their key in the status record's "dns_proxy".
constexpr std::array<std::pair<std::string_view, uint64_t ipc::DNSProxyStats::*>, 17> kProxyCounters = {{
    {"queries", &ipc::DNSProxyStats::Queries},
    {"answered", &ipc::DNSProxyStats::Answered},
    {"stale_served", &ipc::DNSProxyStats::StaleServed},
    {"client_failures", &ipc::DNSProxyStats::ClientFailures},
    {"failovers", &ipc::DNSProxyStats::Failovers},
    {"outage_episodes", &ipc::DNSProxyStats::OutageEpisodes},
    {"upstream_attempts", &ipc::DNSProxyStats::UpstreamAttempts},
    {"upstream_timeouts", &ipc::DNSProxyStats::UpstreamTimeouts},
    {"upstream_net_errors", &ipc::DNSProxyStats::UpstreamNetErrors},
    {"upstream_servfails", &ipc::DNSProxyStats::UpstreamServfails},
    {"upstream_refused", &ipc::DNSProxyStats::UpstreamRefused},
    {"upstream_unusable", &ipc::DNSProxyStats::UpstreamUnusable},
    {"latency_le_100ms", &ipc::DNSProxyStats::LatencyLE100ms},
    {"latency_le_500ms", &ipc::DNSProxyStats::LatencyLE500ms},
    {"latency_le_1s", &ipc::DNSProxyStats::LatencyLE1s},
    {"latency_le_2500ms", &ipc::DNSProxyStats::LatencyLE2500ms},
    {"latency_gt_2500ms", &ipc::DNSProxyStats::LatencyGT2500ms},
}};

}  // namespace

// ---- removal ----

Status DNSSteering::clearExitDNSAndForget() {
  if (!dnsManager_) return ok();
  const Status cleared = dnsManager_->ClearExitDNS();
  state_.forgetAppliedServer();
  return cleared;
}

void DNSSteering::clearStaleDNSOnStartup() {
  if (auto st = clearExitDNSAndForget(); !st) {
    logger_->debug("clear stale DNS on startup", {{"error", st.error()}});
  }
}

void DNSSteering::clearAppliedDNSOnTeardown() {
  if (auto st = clearExitDNSAndForget(); !st) {
    logger_->warn("failed to clear exit DNS on teardown", {{"error", st.error()}});
  }
}

void DNSSteering::applyDNSRecords(const log::LoggerPtr& lg, const api::ConfigResponse&) {
  if (!dnsManager_) return;
  if (auto cleared = dnsManager_->ClearHostRecords(); !cleared) {
    lg->warn("failed to remove legacy Torvane hosts-file records", {{"error", cleared.error()}});
  }
}

// ---- reports ----

void DNSSteering::addHeartbeat(api::HeartbeatRequest& req) const {
  const DNSState::Report report = state_.heartbeatReport();
  const bool strict = text::toLower(text::trimSpace(report.failureMode)) == "strict";
  req.DNSFailureMode = strict ? "strict" : "availability";
  req.DNSResolverState = report.verificationState;
  req.DNSResolverReason = cleanReason(report.verificationReason);
  req.DNSResolverCheckedAt = report.verificationCheckedAt;
  // The guard matters to the control plane only while strict mode cannot vouch for the resolver.
  if (!strict || (req.DNSResolverState != "drift" && req.DNSResolverState != "unknown")) return;
  const bool isProtected = report.leakGuardState == "protected";
  req.DNSStrictGuardActive = isProtected;
  if (isProtected) return;
  const std::string why = cleanReason(report.leakGuardError);
  req.DNSStrictGuardApplyError = why.empty() ? std::string(kStrictGuardNotProtected) : why;
}

std::optional<ipc::DNSProxyStats> DNSSteering::proxyStats() const {
  const std::shared_ptr<DNSProxy> proxy = state_.proxyInUse();
  if (!proxy) return std::nullopt;
  const std::map<std::string, uint64_t> counters = proxy->Counters();
  ipc::DNSProxyStats out;
  for (const auto& [key, field] : kProxyCounters) {
    if (auto it = counters.find(std::string(key)); it != counters.end()) out.*field = it->second;
  }
  return out;
}

int64_t DNSSteering::degradedSeconds() const {
  const std::shared_ptr<DNSProxy> proxy = state_.proxyInUse();
  if (!proxy) return 0;
  const DNSProxyDegradation d = proxy->Degraded();
  if (!d.degraded) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(d.since).count();
}

}  // namespace torvane::daemon
