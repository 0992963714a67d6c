// The host policy operations that the DNS choice drives: the local DNS proxy and block page
// on demand, the recorded resolver verification and switching the DNS-leak guard off.
#include "internal/base/text.hpp"
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

namespace {

constexpr size_t kVerificationReasonMax = 256;
constexpr std::string_view kPoolUnavailableReason = "no eligible filtering DNS resolver is available";
constexpr std::string_view kNoProxyReason = "; local DNS proxy is unavailable, filtering cannot be verified";

}  // namespace

// One line of printable text, cut at a character boundary.
std::string cleanReason(std::string_view reason) {
  std::string out;
  for (unsigned char c : text::trimSpace(reason)) out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
  if (out.size() <= kVerificationReasonMax) return out;
  size_t cut = kVerificationReasonMax;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
  out.resize(cut);
  return out;
}

bool Runtime::ensureDNSProxy(const log::LoggerPtr& log, const std::string& upstream) {
  // Under the services' lock, so that a teardown stopping them never misses one started meanwhile.
  MutexLock services(swgServicesMu);
  const DNSState::Services running = dnsState.services();
  if (!running.blockPage) {
    auto server = newBlockPageServer();
    server->UpdateConfig(running.blockPageConfig);
    if (auto st = server->Start(); !st) {
      log->warn("block page server failed to start", {{"error", st.error()}});
    } else {
      dnsState.adoptBlockPage(std::move(server));
    }
  }
  const auto& policy = running.resolverPolicy;
  const bool required = policy && policy->Required;
  if (running.proxy) {
    if (required) {
      running.proxy->SetUpstreams(policy->Addresses);
    } else if (running.proxy->Upstream() != upstream) {
      running.proxy->SetUpstreams({upstream});
    }
    return true;
  }
  auto proxy = newDNSProxy(upstream);
  if (required) proxy->SetPermittedUpstreams(policy->Addresses);
  if (auto st = proxy->Start(); !st) {
    log->warn("DNS proxy failed to start; direct DNS requires an eligible gateway", {{"error", st.error()}});
    return false;
  }
  dnsState.adoptProxy(std::move(proxy));
  return true;
}

void Runtime::stopDNSProxy() {
  MutexLock services(swgServicesMu);
  stopSWGServicesLocked();
}

void Runtime::stopSWGServicesLocked() {
  auto [proxy, blockPage] = dnsState.takeServices();
  if (proxy) (void)proxy->Stop();
  if (blockPage) (void)blockPage->Stop();
}

ResolverVerification Runtime::recordDNSVerification(const std::string& state, const std::string& reason,
                                                    const std::vector<std::string>& details) {
  ResolverVerification v{state, cleanReason(reason), details};
  if (const DNSState::Services running = dnsState.services();
      board_.resolverPoolUnavailable(running.resolverPolicy.get())) {
    std::string why(kPoolUnavailableReason);
    if (!running.proxy) why += kNoProxyReason;
    v = {"unknown", why, {}};
  }
  board_.setDNSVerification(v);
  return v;
}

void Runtime::disableDNSLeakGuard(const std::string& reason) {
  if (!dnsLeakGuard || !dnsLeakGuard->IsEnabled()) return;
  auto st = dnsLeakGuard->Disable();
  board_.setDNSLeakGuard(st ? "disabled" : "unhealthy", st ? "" : st.error().message());
  if (st) {
    logger->info("DNS leak guard disabled", {{"reason", reason}});
  } else {
    logger->warn("failed to disable DNS leak guard", {{"reason", reason}, {"error", st.error()}});
  }
}

}  // namespace torvane::daemon
