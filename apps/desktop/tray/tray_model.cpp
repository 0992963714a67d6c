#include "apps/desktop/tray/tray_model.hpp"

#include "internal/base/context.hpp"
#include "internal/base/text.hpp"
#include "internal/ipcclient/client.hpp"
#include "internal/platform/localsocket.hpp"

namespace torvane::tray {
namespace {

std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }
std::string lowerTrimmed(std::string_view s) { return text::toLower(text::trimSpace(s)); }
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string joinParts(const std::vector<std::string>& parts) { return text::join(parts, kSep); }

struct VisualRow {
  trayVisual visual;
  std::string title;
};

VisualRow visualFor(const ipc::StatusResult& st) {
  const std::string& cs = st.ConnectionState;
  if (st.AccessDenied) return {"blocked", "Access blocked"};
  if (!st.LastError.empty() && cs == "disconnected") return {"error", "Error"};
  if (cs == "partial") return {"pending", "Partially connected"};
  if (cs == "connected") return {"connected", "Connected"};
  if (cs == "connecting") return {"pending", "Connecting…"};
  if (cs == "reconnecting") return {"pending", "Reconnecting…"};
  if (cs == "disconnected") return {"disconnected", "Disconnected"};
  if (st.Connected) return {"connected", "Connected"};
  return {"disconnected", "Disconnected"};
}

// The exit label of an exit that is in use or chosen: its name, else its region.
std::string exitLabel(const std::string& exitName, const std::string& region, const std::string& exitStatus) {
  std::string label;
  if (!exitName.empty()) {
    label = "Exit · " + exitName;
  } else if (!region.empty()) {
    label = "Exit · " + region;
  } else {
    label = "Exit node";
  }
  if (exitStatus == "connecting") label += " (connecting)";
  if (exitStatus == "disconnecting") label += " (disconnecting)";
  return label;
}

}  // namespace

std::string cutText(std::string_view s, size_t n) {
  std::vector<size_t> starts;  // byte offset of each code point
  for (size_t pos = 0; pos < s.size();) {
    starts.push_back(pos);
    const size_t w = text::decodeRune(s.substr(pos)).width;
    pos += w == 0 ? 1 : w;
  }
  if (starts.size() <= n) return std::string(s);
  const size_t keep = n == 0 ? 0 : starts[n - 1];
  return std::string(s.substr(0, keep)) + "…";
}

bool uuidShaped(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!isHex(s[i])) {
      return false;
    }
  }
  return true;
}

bool tunnelUp(const ipc::StatusResult& st) {
  return st.Connected || st.ConnectionState == "connected" || st.ConnectionState == "partial";
}

std::string peerDisplayName(std::string_view id, const ipc::StatusResult& st) {
  const std::string want = trimmed(id);
  if (want.empty()) return "";
  for (const auto& p : st.Peers) {
    if (p.ID != want) continue;
    std::string name = trimmed(p.Name);
    if (!name.empty() && !uuidShaped(name)) return name;
    return trimmed(p.Region);
  }
  return "";
}

std::string trayEgressLabel(const ipc::StatusResult& st) {
  const std::string policy = lowerTrimmed(st.FarwayPolicyState);
  std::string exitName = peerDisplayName(st.ExitNodeID, st);
  if (exitName.empty()) exitName = peerDisplayName(st.SelectedExitNodeID, st);
  std::string region = trimmed(st.ExitNodeRegion);
  if (region.empty()) region = trimmed(st.GatewayRegion);
  const std::string& mode = st.ExitNodeMode;
  const std::string& exitStatus = st.ExitNodeStatus;

  if (policy == "active" || policy == "required") {
    if (!region.empty()) return "Farway · " + region;
    if (!exitName.empty()) return "Farway · " + exitName;
    return "Farway";
  }
  if (mode == "optional" && !st.ExitNodeEnabled && exitStatus != "disconnecting") {
    return tunnelUp(st) ? "Local breakout" : "";
  }
  const bool exitMoving = exitStatus == "connected" || exitStatus == "connecting" || exitStatus == "disconnecting";
  const bool exitChosen =
      !mode.empty() && mode != "disallow" && (!st.ExitNodeID.empty() || !st.SelectedExitNodeID.empty());
  if (exitMoving || exitChosen) return exitLabel(exitName, region, exitStatus);
  if (!tunnelUp(st)) return "";
  if (mode != "disallow" && !st.ExitNodeID.empty()) return "";
  return "Local breakout";
}

std::string trayStatusHeadline(std::string_view visual, std::string_view title, const ipc::StatusResult& st) {
  const std::string label = trayEgressLabel(st);
  if (!label.empty() && (visual == "blocked" || visual == "pending" || visual == "connected")) {
    return std::string(title) + std::string(kSep) + label;
  }
  return std::string(title);
}

std::string trayDetailLine(const std::optional<ipc::AccountSummary>& account, bool egressInHeadline,
                           const ipc::StatusResult& st) {
  std::vector<std::string> parts;
  if (account) {
    if (!account->UserEmail.empty()) parts.push_back(account->UserEmail);
    if (!account->OrgName.empty()) parts.push_back(account->OrgName);
  }
  if (st.AccessDenied && st.AccessDenial && !st.AccessDenial->Description.empty()) {
    parts.push_back(cutText(st.AccessDenial->Description, kDetailPartMax));
    return joinParts(parts);
  }
  if (!egressInHeadline && !st.ConnectionSubtext.empty() && !uuidShaped(st.ConnectionSubtext)) {
    parts.push_back(cutText(st.ConnectionSubtext, kDetailPartMax));
  }
  if (!st.LastError.empty() && st.ConnectionState != "connected" && !uuidShaped(st.LastError)) {
    parts.push_back(cutText(st.LastError, kDetailPartMax));
    return joinParts(parts);
  }
  if (!egressInHeadline) {
    std::string label = trayEgressLabel(st);
    if (label.empty()) label = trimmed(st.GatewayRegion);
    if (!label.empty()) parts.push_back(label);
  }
  return joinParts(parts);
}

bool farwayBlocksIPv6(const ipc::StatusResult& st) {
  const std::string policy = lowerTrimmed(st.FarwayPolicyState);
  return (policy == "active" || policy == "required") && tunnelUp(st);
}

std::string appendTrayDetail(std::string_view detail, std::string_view extra) {
  if (extra.empty() || contains(detail, extra)) return std::string(detail);
  if (detail.empty()) return std::string(extra);
  return std::string(detail) + std::string(kSep) + std::string(extra);
}

std::string trayExitTitle(const ipc::PeerInfo& gw) {
  const std::string name = trimmed(gw.Name);
  const std::string region = trimmed(gw.Region);
  if (name.empty() || uuidShaped(name)) return region.empty() ? "Exit node" : region;
  if (!region.empty() && region != name) return name + std::string(kSep) + region;
  return name;
}

AgentAbsence agentAbsence(const Error& err) {
  if (err.is(ipcclient::ErrRefused) || err.is(ErrPermission)) return AgentAbsence::Refused;
  if (err.is(platform::ErrIOTimeout) || err.is(ErrDeadlineExceeded) || err.is(ipcclient::ErrClientClosed)) {
    return AgentAbsence::Silent;
  }
  return AgentAbsence::Down;
}

namespace {

// The title and detail of each absence. A user the agent turns away is told so, as the window
// tells it (its banner names whom the agent admits, too long for the menu); otherwise the
// agent could not be reached or did not answer.
struct AbsenceText {
  AgentAbsence why;
  std::string_view title, detail;
};
constexpr AbsenceText kAbsenceTexts[] = {
    {AgentAbsence::Down, "Daemon unreachable", "wardend is not running or IPC failed"},
    {AgentAbsence::Refused, "No access to the service", "Open Torvane to see who may use the service"},
    {AgentAbsence::Silent, "Daemon unreachable", "wardend is not running or IPC failed"},
};

const AbsenceText& absenceText(AgentAbsence why) {
  for (const auto& t : kAbsenceTexts) {
    if (t.why == why) return t;
  }
  return kAbsenceTexts[0];
}

}  // namespace

traySnapshot buildTraySnapshot(bool reachable, const std::optional<ipc::AccountSummary>& account, bool authorized,
                               const ipc::StatusResult& st, AgentAbsence why) {
  traySnapshot s;
  s.PolicyConnectForbidden = st.EnforcedAutoConnect == "enforce_off";
  s.PolicyDisconnectForbidden = st.EnforcedDisableDisconnect == "enforce_on";
  // The two fixed states: no agent to ask, or nobody signed in.
  if (!reachable || !authorized) {
    const AbsenceText& absent = absenceText(why);
    s.Visual = reachable ? "disconnected" : "offline";
    s.StatusTitle = reachable ? "Not signed in" : std::string(absent.title);
    s.StatusDetail = reachable ? "Open Torvane to sign in" : std::string(absent.detail);
    s.AccessRefused = !reachable && why == AgentAbsence::Refused;
    s.Tooltip = "Torvane · " + s.StatusTitle;
    s.ToggleTitle = "Connect";
    s.ToggleEnabled = false;
    s.ToggleConnect = true;
    s.DaemonReachable = reachable;
    return s;
  }
  s.Authorized = true;
  s.DaemonReachable = true;
  const VisualRow row = visualFor(st);
  s.Visual = row.visual;
  const std::string headline = trayStatusHeadline(row.visual, row.title, st);
  const bool egressInHeadline = headline != row.title;
  std::string detail = trayDetailLine(account, egressInHeadline, st);
  if (farwayBlocksIPv6(st)) detail = appendTrayDetail(detail, "IPv6 is blocked");
  s.StatusTitle = headline;
  s.StatusDetail = detail;

  std::string tip = "Torvane · " + headline;
  if (!detail.empty() && !contains(tip, detail) && account && !account->UserEmail.empty()) {
    tip += std::string(kSep) + account->UserEmail;
  }
  s.Tooltip = cutText(tip, kTooltipMax);

  if (row.visual == "blocked") {
    s.ToggleTitle = "Retry connection";
    s.ToggleEnabled = true;
    s.ToggleConnect = true;
  } else if (row.visual == "pending" || row.visual == "connected") {
    s.ToggleTitle = "Disconnect";
    s.ToggleEnabled = !s.PolicyDisconnectForbidden;
    s.ToggleConnect = false;
  } else {
    s.ToggleTitle = "Connect";
    s.ToggleEnabled = !s.PolicyConnectForbidden;
    s.ToggleConnect = true;
  }
  return s;
}

trayMenuLayout buildTrayMenuLayout(std::string_view hostname, const traySnapshot& snap, const ipc::StatusResult& st) {
  trayMenuLayout l;
  l.StatusTitle = snap.StatusTitle;
  l.DetailTitle = snap.StatusDetail;
  l.ToggleTitle = snap.ToggleTitle;
  l.ToggleEnabled = snap.ToggleEnabled;
  l.ToggleConnect = snap.ToggleConnect;
  if (!snap.DaemonReachable) return l;

  const std::string address = trimmed(st.TunnelIP);
  if (!address.empty()) {
    l.DeviceTitle = hostname.empty() ? "This device: " + address
                                     : "This device: " + std::string(hostname) + " (" + address + ")";
    l.DeviceCopy = address;
  }
  const std::string& mode = st.ExitNodeMode;
  if (mode.empty() || mode == "disallow") return l;
  std::vector<const ipc::PeerInfo*> exits;
  for (const auto& p : st.Peers) {
    if (p.ExitCapable || p.Type == "exit") exits.push_back(&p);
  }
  if (exits.empty()) return l;
  l.ExitRootEnabled = true;
  const bool optional = mode == "optional";
  if (optional) {
    l.ExitToggleVisible = true;
    l.ExitToggleChecked = st.ExitNodeEnabled;
  }
  const std::string& selected = st.ExitNodeID.empty() ? st.SelectedExitNodeID : st.ExitNodeID;
  for (size_t i = 0; i < exits.size() && i < kMaxExitSlots; ++i) {
    const auto& gw = *exits[i];
    l.ExitNodes.push_back({gw.ID, trayExitTitle(gw), gw.ID == selected && (!optional || st.ExitNodeEnabled)});
  }
  return l;
}

ClickDecision decideTrayClick(bool wantConnect, const traySnapshot& snap) {
  if (!snap.DaemonReachable) {
    return {ClickCode::Unreachable, snap.AccessRefused ? "No access to the service" : "Agent service unreachable"};
  }
  if (wantConnect) {
    if (snap.Visual == "connected" || snap.Visual == "pending") {
      return {ClickCode::AlreadyUp, "Already connected or connecting"};
    }
    if (!snap.Authorized) return {ClickCode::SignInRequired, "Sign in required — opening Torvane"};
    if (snap.PolicyConnectForbidden) return {ClickCode::PolicyForbidden, "Connect is managed by your organization"};
    return {};
  }
  if (snap.Visual == "disconnected") return {ClickCode::AlreadyDown, "Already disconnected"};
  if (snap.PolicyDisconnectForbidden) {
    return {ClickCode::PolicyForbidden, "Disconnect is managed by your organization"};
  }
  return {};
}

}  // namespace torvane::tray
