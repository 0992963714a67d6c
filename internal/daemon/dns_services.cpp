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
  WriterLock lock(mu);
  if (!blockPageServer) {
    auto server = newBlockPageServer();
    server->UpdateConfig(blockPageConfig);
    if (auto st = server->Start(); !st) {
      log->warn("block page server failed to start", {{"error", st.error()}});
    } else {
      blockPageServer = std::move(server);
    }
  }
  const bool required = dnsResolverPolicy && dnsResolverPolicy->Required;
  if (dnsProxy) {
    if (required) {
      dnsProxy->SetUpstreams(dnsResolverPolicy->Addresses);
    } else if (dnsProxy->Upstream() != upstream) {
      dnsProxy->SetUpstreams({upstream});
    }
    return true;
  }
  auto proxy = newDNSProxy(upstream);
  if (required) proxy->SetPermittedUpstreams(dnsResolverPolicy->Addresses);
  if (auto st = proxy->Start(); !st) {
    log->warn("DNS proxy failed to start; direct DNS requires an eligible gateway", {{"error", st.error()}});
    return false;
  }
  dnsProxy = std::move(proxy);
  return true;
}

void Runtime::stopDNSProxy() {
  WriterLock lock(mu);
  stopSWGServicesLocked();
}

void Runtime::stopSWGServicesLocked() {
  if (dnsProxy) {
    (void)dnsProxy->Stop();
    dnsProxy = nullptr;
  }
  if (blockPageServer) {
    (void)blockPageServer->Stop();
    blockPageServer = nullptr;
  }
}

ResolverVerification Runtime::recordDNSVerification(const std::string& state, const std::string& reason,
                                                    const std::vector<std::string>& details) {
  ResolverVerification v{state, cleanReason(reason), details};
  WriterLock lock(mu);
  if (resolverPoolUnavailableLocked(dnsResolverPolicy.get())) {
    std::string why(kPoolUnavailableReason);
    if (!dnsProxy) why += kNoProxyReason;
    v = {"unknown", why, {}};
  }
  status.DNSVerificationState = v.State;
  status.DNSVerificationReason = v.Reason;
  status.DNSVerificationDetails = v.Details;
  status.DNSVerificationCheckedAt = text::formatRFC3339(clock.now());
  return v;
}

void Runtime::disableDNSLeakGuard(const std::string& reason) {
  if (!dnsLeakGuard || !dnsLeakGuard->IsEnabled()) return;
  auto st = dnsLeakGuard->Disable();
  {
    WriterLock lock(mu);
    status.DNSLeakGuardState = st ? "disabled" : "unhealthy";
    status.DNSLeakGuardError = st ? "" : st.error().message();
  }
  if (st) {
    logger->info("DNS leak guard disabled", {{"reason", reason}});
  } else {
    logger->warn("failed to disable DNS leak guard", {{"reason", reason}, {"error", st.error()}});
  }
}

}  // namespace torvane::daemon
