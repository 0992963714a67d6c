#include <fmt/format.h>

#include "internal/cli/app.hpp"
#include "internal/cli/format.hpp"

namespace torvane::cli {

namespace {
std::string boolStr(bool b) { return b ? "on" : "off"; }
}  // namespace

Table App::newTable(std::vector<Line> headers) const {
  Table t(std::move(headers));
  Style head = Theme.Heading;
  head.Padding(0, 1);
  t.headerStyle(head).cellStyle(Style().Padding(0, 1));
  if (styled()) t.border(Theme.P.Subtle);
  return t;
}

Block App::RenderAccounts(const ipc::AccountsListResult& list) {
  if (list.Accounts.empty()) {
    return Block(Theme.Muted("No accounts enrolled. Run ") + Theme.AccentTxt("kelvoctl login") +
                 Theme.Muted(" to add one."));
  }
  Table t = newTable({"", "EMAIL", "ORG", "TENANT", "METHOD", "LAST USED"});
  const TimePoint n = timeNow();
  for (const auto& a : list.Accounts) {
    const bool active = a.Active || a.ID == list.ActiveID;
    t.row({active ? Theme.GoodTxt("●") : Line(), firstNonEmpty({a.UserEmail, "—"}), firstNonEmpty({a.OrgName, "—"}),
           truncate(firstNonEmpty({a.TenantID, "—"}), 14), firstNonEmpty({a.EnrollmentMethod, "—"}),
           RelativeTime(a.LastUsed, n)});
  }
  return t.render();
}

Block App::RenderGateways(const ipc::StatusResult& st) const {
  if (st.Peers.empty()) return Block(Theme.Muted("No gateways configured."));
  Table t = newTable({"", "REGION", "ID", "TYPE", "STATUS", "LATENCY", "HANDSHAKE", "ROUTES"});
  for (const auto& p : st.Peers) {
    const auto look = Theme.Status(p.Status);
    Line routes(fmt::format("{}", p.AllowedIPs.size()));
    if (p.ExitEnabled) routes += Line(" ") + Theme.AccentTxt("(exit)");
    t.row({look.style(look.symbol), firstNonEmpty({p.Region, p.Name, "—"}), shortID(p.ID),
           firstNonEmpty({p.Type, "—"}), p.Status, firstNonEmpty({p.Latency, "—"}),
           firstNonEmpty({p.LastHandshake, "—"}), routes});
  }
  return stack({Block(Theme.Heading(fmt::format("Gateways  {}/{} online", st.GatewaysConnected, st.GatewaysTotal))),
                t.render()});
}

Block App::RenderSettings(const ipc::SettingsResult& s) const {
  auto row = [&](std::string_view label, const std::string& value, const std::string& enforced) {
    Line l = kv(label, Theme.Value(value));
    if (!enforced.empty()) l += Line("  ") + Theme.WarnTxt("(enforced: " + enforced + ")");
    return l;
  };
  Block b(Theme.Heading("Settings"));
  b.lines.push_back(row("Log level", s.LogLevel, s.EnforcedLogLevelOverride));
  b.lines.push_back(row("Auto-connect", boolStr(s.AutoConnect), s.EnforcedAutoConnect));
  b.lines.push_back(row("On startup", boolStr(s.LaunchOnStartup), s.EnforcedLaunchOnStartup));
  if (!s.EnforcedKillSwitch.empty()) b.lines.push_back(row("Kill switch", "—", s.EnforcedKillSwitch));
  if (s.EnforcedSessionTimeoutHours > 0) {
    b.lines.push_back(kv("Timeout", Theme.WarnTxt(fmt::format("(enforced: {}h)", s.EnforcedSessionTimeoutHours))));
  }
  if (!s.EnforcedDNSServers.empty()) b.lines.push_back(row("DNS", "—", s.EnforcedDNSServers));
  return b;
}

Block App::RenderFarway(const ipc::FarwayStatusResult& f) {
  const auto look = Theme.Status(tierToState(normalizeState(f.State)));
  Line header = Theme.Brand("Farway") + Line("  ") + look.style(look.symbol) + Line(" ") + Theme.Title(titleCase(f.State));
  if (f.State.empty() || f.State == "disabled" || f.State == "idle") {
    return Block(std::vector<Line>{header, Theme.Muted("Public egress is not active. Enroll with: ") +
                                               Theme.AccentTxt("kelvoctl farway enroll")});
  }
  Block b(header);
  b.lines.push_back(hr(32));
  if (!f.PopRegion.empty()) b.lines.push_back(kv("Region", Theme.Value(f.PopRegion)));
  if (!f.PopID.empty()) b.lines.push_back(kv("PoP", Theme.Value(f.PopID)));
  if (!f.EndpointHostPort.empty()) b.lines.push_back(kv("Endpoint", Theme.Value(f.EndpointHostPort)));
  if (!f.PeerID.empty()) b.lines.push_back(kv("Peer", Theme.Muted(shortID(f.PeerID))));
  if (f.ExpiresAt) b.lines.push_back(kv("Expires", Theme.Muted(HumanDuration(*f.ExpiresAt - timeNow()) + " left")));
  if (!f.LastErrorMessage.empty()) b.lines.push_back(Theme.BadTxt("✗ " + f.LastErrorMessage));
  if (styled()) return Theme.Card.render(b);
  return b;
}

}  // namespace torvane::cli
