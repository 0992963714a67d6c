#include "apps/desktop/tray/notifications.hpp"

#include <array>
#include <string_view>

#include "internal/base/chan.hpp"
#include "internal/base/text.hpp"

namespace torvane::tray {
namespace {

// DNS-block reasons that are the agent's own guards at work, not a site the user visited.
constexpr std::array<std::string_view, 3> kSilentDNSBlockReasons = {"doh_block", "doh_canary", "private_relay_block"};

std::string denialReason(const ipc::StatusResult& st) { return st.AccessDenial ? st.AccessDenial->Reason : ""; }
std::string denialDescription(const ipc::StatusResult& st) {
  return st.AccessDenial ? st.AccessDenial->Description : "";
}

}  // namespace

bool shouldNotifyDNSBlock(const std::optional<ipc::DNSBlockNotice>& notice) {
  if (!notice) return false;
  const std::string reason = text::toLower(text::trimSpace(notice->ReasonCode));
  for (auto silent : kSilentDNSBlockReasons) {
    if (reason == silent) return false;
  }
  return true;
}

std::string dnsBlockNotificationKey(const std::optional<ipc::DNSBlockNotice>& notice) {
  if (!notice) return "";
  std::string_view domain = text::trimSpace(notice->Domain);
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  return text::toLower(domain) + "|" + text::toLower(text::trimSpace(notice->ReasonCode));
}

bool CooldownTable::pass(const std::string& key, Duration window) {
  ExclusiveLock lk(mu_);
  const TimePoint now = clock_.now();
  auto it = shown_.find(key);
  if (it != shown_.end() && now - it->second < window) return false;
  shown_[key] = now;
  return true;
}

void StatusToasts::offer(std::vector<Toast>& out, Toast t) {
  if (cooldowns_.pass(t.title, kStateToastCooldown)) out.push_back(std::move(t));
}

std::vector<Toast> StatusToasts::observe(const ipc::StatusResult& st) {
  std::vector<Toast> out;

  if (shouldNotifyDNSBlock(st.DNSBlock) &&
      cooldowns_.pass("Torvane Website Blocked|" + dnsBlockNotificationKey(st.DNSBlock), kBlockToastCooldown)) {
    const auto& n = *st.DNSBlock;
    std::string msg = n.Domain + " was blocked by your organization's Secure Web policy.";
    if (!n.Category.empty()) msg += " Category: " + n.Category + ".";
    msg += " Reference: " + n.CorrelationID + ". Open the blocked browser tab for details.";
    out.push_back({"Torvane Website Blocked", std::move(msg)});
  }

  const std::string& state = st.ConnectionState;
  if (state != prevState_ && !prevState_.empty()) {
    if (state == "connected") {
      offer(out, {"Torvane Connected", "Secure tunnel established"});
    } else if (state == "disconnected" && (prevState_ == "connected" || prevState_ == "partial")) {
      offer(out, {"Torvane Disconnected", "Tunnel has been disconnected"});
    }
  }
  prevState_ = state;

  if (st.UpgradeRequired && !prevUpgrade_) {
    offer(out, {"Torvane Update Required", "A newer version is required. Please update."});
  }
  prevUpgrade_ = st.UpgradeRequired;

  if (!st.ExitSwitchNotice.empty() && st.ExitSwitchAt != prevExitSwitchAt_) {
    offer(out, {"Torvane Exit Node", st.ExitSwitchNotice});
  }
  prevExitSwitchAt_ = st.ExitSwitchAt;

  const std::string reason = denialReason(st);
  if (reason == prevDenial_) return out;
  const std::string desc = denialDescription(st);
  if (reason.empty()) {
    if (prevDenial_ == "posture_violation" || prevDenial_ == "posture_quarantine") {
      offer(out, {"Torvane Access Restored", "Your device meets the security requirements again."});
    }
  } else if (reason == "posture_warning") {
    offer(out, {"Torvane Device Posture Warning",
                desc.empty() ? "Your device has security warnings." : desc + ". Open Torvane for details."});
  } else if (reason == "posture_violation" || reason == "posture_quarantine") {
    offer(out, {"Torvane Access Blocked", desc.empty() ? "Your device does not meet the organization's security requirements."
                                                       : desc + ". Open Torvane for remediation steps."});
  }
  prevDenial_ = reason;
  return out;
}

void watchNotifications(const Context& ctx, Shell& shell, Notifier& notifier, Clock& clock) {
  StatusToasts toasts(clock);
  Ticker ticker = clock.newTicker(kNotifyPollEvery);
  bool stop = false;
  Select sel;
  sel.recv<TimePoint>(ticker.c(), [&](std::optional<TimePoint>) {
    ipc::StatusResult st;
    const Status got = shell.callAgent(std::chrono::seconds(3), [&](const Context& c, ipcclient::Client& cli) -> Status {
      auto r = cli.GetStatus(c);
      if (!r) return fail(r.error());
      st = std::move(*r);
      return {};
    });
    if (!got) return;  // silent: the next poll tries again, comparing with the last good reading
    for (const auto& t : toasts.observe(st)) notifier.notify(t.title, t.message);
  });
  sel.done(ctx, [&] { stop = true; });
  while (!stop) {
    if (!sel.wait()) break;
  }
  ticker.stop();
}

}  // namespace torvane::tray
