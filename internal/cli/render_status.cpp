#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/cli/app.hpp"
#include "internal/cli/format.hpp"

namespace torvane::cli {

std::pair<std::string, std::string> connectionHeadline(const ipc::StatusResult& st) {
  std::string word = st.ConnectionState;
  if (word.empty()) word = st.Connected ? "connected" : "disconnected";
  std::string spaced = word;
  for (auto& c : spaced) {
    if (c == '_') c = ' ';
  }
  return {normalizeState(word), titleCase(spaced)};
}

Line App::latency(int64_t ms) const {
  const auto look = Theme.Status(tierToState(LatencyTier(ms)));
  return look.style(fmt::format("{}ms", ms));
}

Line App::postureInline(const ipc::StatusResult& st) const {
  if (postureUnknown(st.PostureChecks)) return Theme.Muted(Bar(0, 100, 10) + " —   unknown");
  const auto look = Theme.Status(tierToState(PostureTier(st.PostureScore)));
  return look.style(Bar(st.PostureScore, 100, 10)) + Theme.Value(fmt::format(" {}", st.PostureScore)) + Line("   ") +
         postureTag(st);
}

Line App::postureTag(const ipc::StatusResult& st) const {
  if (st.PosturePolicyEnabled.has_value() && !*st.PosturePolicyEnabled) return Theme.Muted("not enforced");
  // A verdict of the control plane may admit a device whose own checks fail (or refuse one
  // whose checks pass): the word says which of the two it rests on.
  Line basis;
  if (st.PostureVerdictSource == ipc::kPostureVerdictControlPlane) basis = Theme.Muted(" per control plane");
  if (st.PostureVerdictSource == ipc::kPostureVerdictLocal) basis = Theme.Muted(" per local checks");
  if (st.PostureCompliant) return Theme.GoodTxt("✓ compliant") + basis;
  if (st.AccessDenied) return Theme.BadTxt("✗ access denied");
  return Theme.WarnTxt("⚠ non-compliant") + basis;
}

Line App::peerRow(const ipc::PeerInfo& p) const {
  const auto look = Theme.Status(p.Status);
  Style name = Theme.Value;
  name.Width(12);
  Style id = Theme.Muted;
  id.Width(10);
  Line l = look.style(look.symbol) + Line(" ") + name(truncate(firstNonEmpty({p.Region, p.Name}), 12)) + Line(" ") +
           id(shortID(p.ID)) + Line(" ");
  if (!p.Latency.empty()) l += Theme.Value(p.Latency);
  if (p.ExitEnabled) {
    l += Line("  ") + Theme.AccentTxt("exit");
  } else if (p.ExitCapable) {
    l += Line("  ") + Theme.Muted("exit-capable");
  }
  return l;
}

Block App::gatewaysBlock(const ipc::StatusResult& st) const {
  Block b(Theme.Heading("GATEWAYS") + Line("  ") +
          Theme.Muted(fmt::format("{}/{} online", st.GatewaysConnected, st.GatewaysTotal)));
  for (const auto& p : st.Peers) b.lines.push_back(peerRow(p));
  return b;
}

std::string dnsProxySummary(const std::optional<ipc::DNSProxyStats>& stats) {
  if (!stats || (stats->ClientFailures == 0 && stats->LatencyGT2500ms == 0)) return "";
  std::vector<std::string> parts;
  if (stats->ClientFailures != 0) {
    parts.push_back(fmt::format("{} of {} lookups failed outright across {} outage(s)", stats->ClientFailures,
                                stats->Queries, stats->OutageEpisodes));
  }
  if (stats->LatencyGT2500ms != 0) parts.push_back(fmt::format("{} upstream waits over 2.5s", stats->LatencyGT2500ms));
  if (stats->UpstreamRefused != 0) parts.push_back(fmt::format("{} refused by a gateway rate limit", stats->UpstreamRefused));
  return text::join(parts, "; ") + " (see agent log: 'no gateway answered')";
}

Block App::statusWarnings(const ipc::StatusResult& st) const {
  Block b;
  auto add = [&](Line first, const std::string& second = "") {
    if (!second.empty()) first += Theme.Muted(second);
    b.lines.push_back(std::move(first));
  };
  if (st.UpgradeRequired) add(Theme.BadTxt("⚠ Upgrade required"), fmt::format("  min {} → {}", st.MinVersion, st.DownloadURL));
  if (st.KillSwitchActive) add(Theme.WarnTxt("⛨ Kill switch active"));
  if (!st.KillSwitchError.empty()) {
    add(Theme.BadTxt("✗ Kill switch enforced but not raised: "), st.KillSwitchError + " (retrying)");
  }
  if (!st.KillSwitchLowerError.empty()) {
    add(Theme.BadTxt(fmt::format("✗ {} ", kKillSwitchNotLowered)), st.KillSwitchLowerError + " (retrying)");
  } else if (st.KillSwitchKeptRules) {
    add(Theme.WarnTxt("⛨ Kill switch: the previous run's rules still hold"));
  }
  if (!st.ConflictingDNSResolvers.empty()) {
    add(Theme.WarnTxt("⚠ Conflicting DNS resolver(s): "), text::join(st.ConflictingDNSResolvers, ", "));
  }
  if (!st.DNSRedirectError.empty()) {
    add(Theme.WarnTxt("⚠ DNS redirection failed: "),
        st.DNSRedirectError + " (content filtering not active on this host)");
  }
  if (st.TLSInspectionTrustState == "error" || st.TLSInspectionTrustState == "unsupported") {
    add(Theme.BadTxt("✗ TLS inspection trust unavailable: "),
        firstNonEmpty({st.TLSInspectionTrustError, "tenant trust certificate is not active"}) +
            " (managed HTTPS inspection not active)");
  }
  if (st.DNSDegradedSeconds > 0) {
    add(Theme.WarnTxt("⚠ DNS degraded: "),
        fmt::format("no gateway resolver has answered for {} (serving cached answers; new names will not resolve)",
                    formatDurationSeconds(st.DNSDegradedSeconds)));
  }
  if (auto s = dnsProxySummary(st.DNSProxy); !s.empty()) add(Theme.WarnTxt("⚠ DNS proxy: "), s);
  if (st.CaptivePortalDetected) add(Theme.WarnTxt("⚠ Captive portal detected"));
  if (!st.LastError.empty()) add(Theme.BadTxt("✗ " + st.LastError));
  return b;
}

Block App::RenderStatusCard(const ipc::StatusResult& st, const ipc::LoginStatusResult& login) {
  const TimePoint t = timeNow();
  const auto [tier, title] = connectionHeadline(st);
  const auto look = Theme.Status(tierToState(tier));
  Line header = Theme.Brand("Torvane") + Line("  ") + look.style(look.symbol) + Line(" ") + Theme.Title(title);
  // A tunnel that is down has no address, traffic, latency or session to show, whatever
  // figures of an earlier session the record still holds.
  const bool tunnelDown = tier == "bad";
  if (st.LatencyMs > 0 && !tunnelDown) header += Line("   ") + Theme.Muted("⟳ ") + latency(st.LatencyMs);
  Block b(header);
  if (!st.ConnectionSubtext.empty()) b.lines.push_back(Theme.WarnTxt("  " + st.ConnectionSubtext));
  // On a terminal the card keeps to its width, or the terminal breaks the lines (and the
  // frame) itself; the border and padding take six columns.
  const int limit = columns > 0 ? std::max(1, columns - (styled() ? 6 : 0)) : 0;
  b.lines.push_back(hr(limit > 0 ? std::min(44, limit) : 44));
  const size_t rowsStart = b.lines.size();

  Line account;
  if (login.Authorized) {
    account = Theme.Value(login.OrgName.empty() ? login.Email : fmt::format("{} · {}", login.Email, login.OrgName));
  } else {
    account = Theme.WarnTxt("not logged in") + Theme.Muted("  (kelvoctl login)");
  }
  b.lines.push_back(kv("Account", account));
  if (!st.TunnelIP.empty() && !tunnelDown) {
    b.lines.push_back(kv("Tunnel", Theme.Value(st.TunnelIP) + Line("   ") + Theme.Muted("↑") + Line(" ") +
                                       Theme.Value(HumanBytes(st.TXBytes)) + Line("   ") + Theme.Muted("↓") +
                                       Line(" ") + Theme.Value(HumanBytes(st.RXBytes))));
  }
  if (st.PostureScore > 0 || !st.PostureChecks.empty()) {
    b.lines.push_back(kv("Posture", postureInline(st) + Line("   ") + Theme.Muted("(kelvoctl posture)")));
  }
  if (!st.ExitNodeStatus.empty() && st.ExitNodeStatus != "disabled") {
    Line v = Line(st.ExitNodeRegion + " ") + Theme.Muted("(" + st.ExitNodeStatus + ")");
    if (!st.ExitEgressIP.empty()) v += Line(" ") + Theme.Muted("egress " + st.ExitEgressIP);
    b.lines.push_back(kv("Exit", v));
  }
  if (!st.SessionDuration.empty() && !tunnelDown) b.lines.push_back(kv("Session", Theme.Value(st.SessionDuration)));
  if (!st.LastPolicySync.empty()) {
    b.lines.push_back(kv("Policy", Theme.Muted("synced " + RelativeTime(st.LastPolicySync, t))));
  }
  const size_t rowsEnd = b.lines.size();
  if (!st.Peers.empty()) {
    b.lines.emplace_back();
    b = stack({b, gatewaysBlock(st)});
  }
  if (Block w = statusWarnings(st); !w.lines.empty()) {
    b.lines.emplace_back();
    b = stack({b, w});
  }
  if (limit > 0) {
    Block fitted;
    for (size_t i = 0; i < b.lines.size(); ++i) {
      // A row's value continues under the value column, anything else two columns in.
      const int hang = i >= rowsStart && i < rowsEnd ? 10 : 2;
      for (auto& l : wrapLine(b.lines[i], limit, hang).lines) fitted.lines.push_back(std::move(l));
    }
    b = std::move(fitted);
  }
  if (styled()) return Theme.Card.render(b);
  return b;
}

}  // namespace torvane::cli
