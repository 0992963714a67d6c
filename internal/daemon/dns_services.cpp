// The host policy operations that the DNS choice drives: the local DNS proxy and block page
// on demand, the recorded resolver verification and switching the DNS-leak guard off.
#include "internal/base/text.hpp"
#include "internal/daemon/dns_steering.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/dns/proxy.hpp"
#include "internal/killswitch/killswitch.hpp"

namespace torvane::daemon {

namespace {

constexpr size_t kVerificationReasonMax = 256;
constexpr std::string_view kPoolUnavailableReason = "no eligible filtering DNS resolver is available";
constexpr std::string_view kNoProxyReason = "; local DNS proxy is unavailable, filtering cannot be verified";

}  // namespace

namespace {

// The length of the valid UTF-8 sequence at the start of s and its code point; 0 when s
// does not start with one.
size_t utf8Sequence(std::string_view s, char32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  char32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// Command output and error texts reach the status and the heartbeats through here: control
// characters (C0, DEL, C1) become spaces and bytes that are no UTF-8 become U+FFFD, so that
// no line break or stray byte breaks those records; white space runs shrink to one space and
// the text is cut to at most 256 bytes on a character boundary.
std::string cleanReason(std::string_view reason) {
  std::string spaced;
  spaced.reserve(reason.size());
  while (!reason.empty()) {
    char32_t cp = 0;
    size_t n = utf8Sequence(reason, cp);
    if (n == 0) {
      spaced += "\xEF\xBF\xBD";
      reason.remove_prefix(1);
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      spaced += ' ';
    } else {
      spaced.append(reason.substr(0, n));
    }
    reason.remove_prefix(n);
  }
  std::string out;
  for (std::string_view piece : text::fields(spaced)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  if (out.size() <= kVerificationReasonMax) return out;
  size_t cut = kVerificationReasonMax;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
  out.resize(cut);
  return out;
}

bool DNSSteering::ensureProxy(const log::LoggerPtr& log, const std::string& upstream) {
  // The starts run outside mu: a bind may wait seconds, and status readers must not wait
  // with it. The DNS choice's lock keeps two starts apart; a stop that runs meanwhile moves
  // the services' generation on, and what was started under it is stopped again instead of
  // kept past the stop.
  const DNSState::Services running = state_.services();
  std::shared_ptr<BlockPageServer> blockPage = running.blockPage;
  if (!blockPage) {
    auto server = newBlockPage_();
    server->UpdateConfig(running.blockPageConfig);
    if (auto st = server->Start(); !st) {
      log->warn("block page server failed to start", {{"error", st.error()}});
    } else if (!publishBlockPage(server, running.generation)) {
      (void)server->Stop();
      return false;
    } else {
      blockPage = std::move(server);
    }
  }
  const auto& policy = running.resolverPolicy;
  const bool required = policy && policy->Required;
  if (running.proxy) {
    if (required) {
      running.proxy->SetUpstreamMembers(policy->Addresses);
    } else if (dns::normalizeUpstream(running.proxy->Upstream()) != dns::normalizeUpstream(upstream)) {
      running.proxy->SetUpstreams({upstream});
      log->debug("DNS proxy upstream updated", {{"upstream", upstream}});
    }
    return true;
  }
  auto proxy = newProxy_(upstream);
  proxy->SetBlockCallback([blockPage](const BlockNotice& notice) {
    if (blockPage) blockPage->RecordBlockNotice(notice);
  });
  if (required) {
    proxy->SetPermittedUpstreams(policy->Addresses);
    proxy->SetUpstreams({upstream});
    proxy->SetUpstreams(policy->Addresses);
  }
  if (auto st = proxy->Start(); !st) {
    log->warn("DNS proxy failed to start; direct DNS requires an eligible gateway", {{"error", st.error()}});
    return false;
  }
  if (!state_.adoptProxy(proxy, running.generation)) {
    (void)proxy->Stop();
    return false;
  }
  return true;
}

bool DNSSteering::publishBlockPage(const std::shared_ptr<BlockPageServer>& server, uint64_t generation) {
  if (!state_.adoptBlockPage(server, generation)) return false;
  // Settings given while it started would otherwise be lost.
  server->UpdateConfig(state_.blockPageConfig());
  return true;
}

void DNSSteering::stopProxy() {
  MutexLock services(servicesMu_);
  auto [proxy, blockPage] = state_.takeServices();
  if (proxy) (void)proxy->Stop();
  if (blockPage) (void)blockPage->Stop();
}

ResolverVerification DNSSteering::recordVerification(const std::string& state, const std::string& reason,
                                                     const std::vector<std::string>& details) {
  ResolverVerification v{state, cleanReason(reason), details};
  if (const DNSState::Services running = state_.services();
      resolverPoolUnavailable(running.resolverPolicy.get())) {
    std::string why(kPoolUnavailableReason);
    if (!running.proxy) why += kNoProxyReason;
    v.State = "unknown";
    v.Reason = cleanReason(why);
  }
  state_.setVerification(v, text::formatRFC3339(clock_.now()));
  reconcileLeakGuard(v.State);
  return v;
}

void DNSSteering::reconcileLeakGuard(const std::string& state) {
  const bool strict = state_.failureMode() == "strict";
  if (!strict || state == "verified") {
    disableLeakGuard("resolver steering verified or strict mode disabled");
    return;
  }
  if (state != "drift" && state != "unknown") return;
  if (!leakGuard_) {
    state_.setLeakGuard("unhealthy", "strict DNS leak guard is unavailable");
    return;
  }
  // The guard runs its commands outside mu; it serialises its own runs.
  const std::string egress = egressIface_ ? egressIface_() : std::string(killswitch::kFarwayInterface);
  if (auto st = leakGuard_->Enable({tunnelIface_(), egress}); !st) {
    state_.setLeakGuard("unhealthy", cleanReason("apply DNS leak guard: " + st.error().message()));
    return;
  }
  state_.setLeakGuard("protected", "");
}

void DNSSteering::disableLeakGuard(const std::string& reason) {
  const bool strict = state_.failureMode() == "strict";
  if (leakGuard_ && leakGuard_->IsEnabled()) {
    if (auto st = leakGuard_->Disable(); !st) {
      state_.setLeakGuard("unhealthy", cleanReason("remove DNS leak guard: " + st.error().message()));
      return;
    }
  }
  state_.setLeakGuard(strict ? "inactive" : "disabled", "");
  logger_->debug("DNS leak guard inactive", {{"reason", reason}});
}

// ---- what the engine and the configuration drive ----

DNSSteering::DNSSteering(Deps deps)
    : logger_(std::move(deps.logger)),
      dnsManager_(std::move(deps.dnsManager)),
      leakGuard_(std::move(deps.leakGuard)),
      newProxy_(std::move(deps.newProxy)),
      newBlockPage_(std::move(deps.newBlockPage)),
      clock_(deps.clock),
      runRefs_(deps.runRefs),
      poolUnavailable_(std::move(deps.poolUnavailable)),
      tunnelIface_(std::move(deps.tunnelIface)),
      egressIface_(std::move(deps.egressIface)) {}

bool DNSSteering::resolverPoolUnavailable(const api::DNSResolverPolicy* policy) const {
  return poolUnavailable_(policy);
}

void DNSSteering::refreshConflicts() {
  if (!dnsManager_) return;
  state_.setConflicts(dnsManager_->DetectConflictingResolvers());
}

void DNSSteering::setFailureMode(const std::string& mode) {
  const bool strict = text::toLower(text::trimSpace(mode)) == "strict";
  if (state_.setFailureMode(strict)) disableLeakGuard("failure mode changed to availability");
}

void DNSSteering::applyBlockPage(const api::ConfigResponse& cfg) {
  // Without a block_page record the page still says what happened, in the product's words.
  BlockPageSettings settings{"Torvane Secure Web", "Access Blocked",
                             "This website has been blocked by your organization's content filtering policy.", "", "",
                             true};
  if (cfg.BlockPage) {
    settings = {cfg.BlockPage->BrandName, cfg.BlockPage->Title,      cfg.BlockPage->Message,
                cfg.BlockPage->LogoURL,   cfg.BlockPage->SupportURL, cfg.BlockPage->ShowCorrelationID};
  }
  const std::shared_ptr<BlockPageServer> server = state_.setBlockPageConfig(settings);
  if (server) server->UpdateConfig(settings);
}

void DNSSteering::cleanupLeakGuard() {
  if (!leakGuard_) {
    state_.setLeakGuard("disabled", "");
    return;
  }
  // Runs whether or not the guard reports itself raised: a removal that failed earlier is
  // tried again at every engine stop.
  if (auto st = leakGuard_->Disable(); !st) {
    state_.setLeakGuard("unhealthy", cleanReason("cleanup DNS leak guard: " + st.error().message()));
    return;
  }
  state_.setLeakGuard("disabled", "");
}

}  // namespace torvane::daemon
