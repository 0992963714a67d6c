#include "apps/desktop/tray/tray_model.hpp"

#include <gtest/gtest.h>

namespace torvane::tray {
namespace {

using ipc::PeerInfo;
using ipc::StatusResult;

StatusResult state(const std::string& cs, bool connected = false) {
  StatusResult st;
  st.ConnectionState = cs;
  st.Connected = connected;
  return st;
}

PeerInfo gateway(std::string id, std::string name, std::string region, bool exit = true) {
  PeerInfo p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Region = std::move(region);
  p.ExitCapable = exit;
  return p;
}

const std::string kUUID = "123e4567-e89b-12d3-a456-426614174000";

TEST(TrayText, CutAndShapes) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {"ééé", 3, "ééé"},
      {"éééé", 3, "éé…"},
      {std::string(121, 'x'), 120, std::string(119, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutText(c.in, c.n), c.want) << c.in;
  EXPECT_TRUE(uuidShaped(kUUID));
  EXPECT_TRUE(uuidShaped("123E4567-E89B-12D3-A456-426614174000"));
  EXPECT_FALSE(uuidShaped("123e4567-e89b-12d3-a456-42661417400"));
  EXPECT_FALSE(uuidShaped("123e4567xe89b-12d3-a456-426614174000"));
  EXPECT_FALSE(uuidShaped("g23e4567-e89b-12d3-a456-426614174000"));
}

TEST(TraySnapshot, FixedStatesWhenUnreachableOrSignedOut) {
  StatusResult st = state("connected", true);
  st.EnforcedAutoConnect = "enforce_off";
  auto off = buildTraySnapshot(false, std::nullopt, true, st);
  EXPECT_EQ(off.Visual, "offline");
  EXPECT_EQ(off.StatusTitle, "Daemon unreachable");
  EXPECT_EQ(off.StatusDetail, "wardend is not running or IPC failed");
  EXPECT_EQ(off.Tooltip, "Torvane · Daemon unreachable");
  EXPECT_FALSE(off.ToggleEnabled);
  EXPECT_TRUE(off.ToggleConnect);
  EXPECT_FALSE(off.DaemonReachable);
  EXPECT_TRUE(off.PolicyConnectForbidden) << "policy flags are computed in every state";

  auto out = buildTraySnapshot(true, std::nullopt, false, st);
  EXPECT_EQ(out.Visual, "disconnected");
  EXPECT_EQ(out.StatusTitle, "Not signed in");
  EXPECT_EQ(out.StatusDetail, "Open Torvane to sign in");
  EXPECT_EQ(out.Tooltip, "Torvane · Not signed in");
  EXPECT_TRUE(out.DaemonReachable);
  EXPECT_FALSE(out.Authorized);
}

TEST(TraySnapshot, VisualTitleAndToggleFollowTheFirstMatchingRow) {
  struct Case {
    std::string name;
    StatusResult st;
    std::string visual, title, toggle;
    bool toggleEnabled, toggleConnect;
  };
  StatusResult denied = state("connected", true);
  denied.AccessDenied = true;
  StatusResult err = state("disconnected");
  err.LastError = "handshake failed";
  StatusResult errWhileUp = state("connecting");
  errWhileUp.LastError = "handshake failed";
  StatusResult odd = state("weird", true);
  StatusResult oddDown = state("weird", false);
  StatusResult noDisconnect = state("connected", true);
  noDisconnect.EnforcedDisableDisconnect = "enforce_on";
  StatusResult noConnect = state("disconnected");
  noConnect.EnforcedAutoConnect = "enforce_off";
  const Case cases[] = {
      {"denied", denied, "blocked", "Access blocked", "Retry connection", true, true},
      {"error", err, "error", "Error", "Connect", true, true},
      {"error only when down", errWhileUp, "pending", "Connecting…", "Disconnect", true, false},
      {"partial", state("partial"), "pending", "Partially connected", "Disconnect", true, false},
      {"connected", state("connected", true), "connected", "Connected", "Disconnect", true, false},
      {"reconnecting", state("reconnecting"), "pending", "Reconnecting…", "Disconnect", true, false},
      {"disconnected", state("disconnected"), "disconnected", "Disconnected", "Connect", true, true},
      {"other, flag up", odd, "connected", "Connected", "Disconnect", true, false},
      {"other, flag down", oddDown, "disconnected", "Disconnected", "Connect", true, true},
      {"disconnect forbidden", noDisconnect, "connected", "Connected", "Disconnect", false, false},
      {"connect forbidden", noConnect, "disconnected", "Disconnected", "Connect", false, true},
  };
  for (const auto& c : cases) {
    auto s = buildTraySnapshot(true, std::nullopt, true, c.st);
    EXPECT_EQ(s.Visual, c.visual) << c.name;
    EXPECT_TRUE(s.StatusTitle.starts_with(c.title)) << c.name << ": " << s.StatusTitle;
    EXPECT_EQ(s.ToggleTitle, c.toggle) << c.name;
    EXPECT_EQ(s.ToggleEnabled, c.toggleEnabled) << c.name;
    EXPECT_EQ(s.ToggleConnect, c.toggleConnect) << c.name;
  }
}

TEST(TraySnapshot, DetailAndTooltip) {
  ipc::AccountSummary acct;
  acct.UserEmail = "ann@example.com";
  acct.OrgName = "Example";

  StatusResult denied = state("disconnected");
  denied.AccessDenied = true;
  denied.AccessDenial = ipc::AccessDenialInfo{};
  denied.AccessDenial->Description = std::string(60, 'd');
  denied.ConnectionSubtext = "subtext";
  denied.LastError = "an error";
  auto s = buildTraySnapshot(true, acct, true, denied);
  EXPECT_EQ(s.Visual, "blocked");
  EXPECT_EQ(s.StatusDetail, "ann@example.com · Example · " + std::string(47, 'd') + "…");

  StatusResult uuidNoise = state("disconnected");
  uuidNoise.ConnectionSubtext = kUUID;
  uuidNoise.LastError = kUUID;
  EXPECT_EQ(buildTraySnapshot(true, std::nullopt, true, uuidNoise).StatusDetail, "");

  StatusResult farway = state("connected", true);
  farway.FarwayPolicyState = "  ACTIVE ";
  farway.GatewayRegion = "eu-west";
  auto f = buildTraySnapshot(true, acct, true, farway);
  EXPECT_EQ(f.StatusTitle, "Connected · Farway · eu-west");
  EXPECT_EQ(f.StatusDetail, "ann@example.com · Example · IPv6 is blocked");
  EXPECT_EQ(f.Tooltip, "Torvane · Connected · Farway · eu-west · ann@example.com");

  StatusResult plain = state("connected", true);
  plain.GatewayRegion = "us-east";
  plain.ExitNodeMode = "disallow";
  auto p = buildTraySnapshot(true, std::nullopt, true, plain);
  EXPECT_EQ(p.StatusTitle, "Connected · Local breakout");
  EXPECT_EQ(p.StatusDetail, "");
  EXPECT_EQ(p.Tooltip, "Torvane · Connected · Local breakout");

  ipc::AccountSummary longMail;
  longMail.UserEmail = std::string(150, 'm');
  StatusResult subtext = state("disconnected");
  subtext.ConnectionSubtext = "waiting for network";
  auto l = buildTraySnapshot(true, longMail, true, subtext);
  size_t codePoints = 0;
  for (unsigned char ch : l.Tooltip) codePoints += (ch & 0xC0) != 0x80;
  EXPECT_EQ(codePoints, 120u);
  EXPECT_TRUE(l.Tooltip.ends_with("m…")) << l.Tooltip;
}

TEST(TrayEgress, Labels) {
  struct Case {
    std::string name;
    StatusResult st;
    std::string want;
  };
  StatusResult farwayByName = state("connected", true);
  farwayByName.FarwayPolicyState = "required";
  farwayByName.ExitNodeID = "gw1";
  farwayByName.Peers = {gateway("gw1", "Frankfurt", "")};
  StatusResult farwayBare = state("connecting");
  farwayBare.FarwayPolicyState = "active";
  StatusResult optionalOff = state("connected", true);
  optionalOff.ExitNodeMode = "optional";
  optionalOff.ExitNodeID = "gw1";
  StatusResult optionalOffDown = optionalOff;
  optionalOffDown.ConnectionState = "disconnected";
  optionalOffDown.Connected = false;
  StatusResult exitConnecting = state("connected", true);
  exitConnecting.ExitNodeMode = "optional";
  exitConnecting.ExitNodeEnabled = true;
  exitConnecting.ExitNodeStatus = "connecting";
  exitConnecting.SelectedExitNodeID = "gw2";
  exitConnecting.Peers = {gateway("gw2", kUUID, "Paris")};
  StatusResult exitRegion = state("connected", true);
  exitRegion.ExitNodeStatus = "disconnecting";
  exitRegion.ExitNodeRegion = " Oslo ";
  StatusResult exitNothing = state("connected", true);
  exitNothing.ExitNodeStatus = "connected";
  StatusResult requireUnlisted = state("connected", true);
  requireUnlisted.ExitNodeMode = "require";
  requireUnlisted.ExitNodeID = "gone";
  StatusResult down = state("disconnected");
  down.ExitNodeMode = "disallow";
  StatusResult disallowWithExit = state("connected", true);
  disallowWithExit.ExitNodeMode = "disallow";
  disallowWithExit.ExitNodeID = "gw1";
  const Case cases[] = {
      {"farway by exit name", farwayByName, "Farway · Frankfurt"},
      {"farway bare", farwayBare, "Farway"},
      {"optional, routing off, up", optionalOff, "Local breakout"},
      {"optional, routing off, down", optionalOffDown, ""},
      {"exit connecting, uuid name", exitConnecting, "Exit · Paris (connecting)"},
      {"exit by region", exitRegion, "Exit · Oslo (disconnecting)"},
      {"exit without name or region", exitNothing, "Exit node"},
      {"chosen exit not in peers", requireUnlisted, "Exit node"},
      {"tunnel down", down, ""},
      {"disallow with an exit id", disallowWithExit, "Local breakout"},
  };
  for (const auto& c : cases) EXPECT_EQ(trayEgressLabel(c.st), c.want) << c.name;
}

TEST(TrayMenu, LayoutOfDeviceAndExitSection) {
  StatusResult st = state("connected", true);
  st.TunnelIP = " 100.64.0.7 ";
  st.ExitNodeMode = "optional";
  st.ExitNodeEnabled = true;
  st.ExitNodeID = "e3";
  for (int i = 0; i < 10; ++i) {
    st.Peers.push_back(gateway("e" + std::to_string(i), "Exit " + std::to_string(i), i == 1 ? "Exit 1" : "r"));
  }
  st.Peers.insert(st.Peers.begin(), gateway("plain", "Plain", "x", false));
  PeerInfo typed = gateway("typed", "", "", false);
  typed.Type = "exit";
  st.Peers.insert(st.Peers.begin() + 1, typed);
  auto snap = buildTraySnapshot(true, std::nullopt, true, st);
  auto l = buildTrayMenuLayout("laptop", snap, st);
  EXPECT_EQ(l.DeviceTitle, "This device: laptop (100.64.0.7)");
  EXPECT_EQ(l.DeviceCopy, "100.64.0.7");
  EXPECT_EQ(buildTrayMenuLayout("", snap, st).DeviceTitle, "This device: 100.64.0.7");
  EXPECT_TRUE(l.ExitRootEnabled);
  EXPECT_TRUE(l.ExitToggleVisible);
  EXPECT_TRUE(l.ExitToggleChecked);
  ASSERT_EQ(l.ExitNodes.size(), 8u);
  EXPECT_EQ(l.ExitNodes[0], (trayExitEntry{"typed", "Exit node", false}));
  EXPECT_EQ(l.ExitNodes[1], (trayExitEntry{"e0", "Exit 0 · r", false}));
  EXPECT_EQ(l.ExitNodes[2], (trayExitEntry{"e1", "Exit 1", false}));
  EXPECT_EQ(l.ExitNodes[4], (trayExitEntry{"e3", "Exit 3 · r", true}));
  EXPECT_EQ(l.ExitNodes[7].ID, "e6");

  st.ExitNodeEnabled = false;
  auto off = buildTrayMenuLayout("laptop", snap, st);
  EXPECT_FALSE(off.ExitToggleChecked);
  EXPECT_FALSE(off.ExitNodes[4].Checked) << "no mark while routing is off in mode optional";

  st.ExitNodeMode = "disallow";
  auto none = buildTrayMenuLayout("laptop", snap, st);
  EXPECT_FALSE(none.ExitRootEnabled);
  EXPECT_TRUE(none.ExitNodes.empty());

  auto offline = buildTraySnapshot(false, std::nullopt, true, st);
  auto lo = buildTrayMenuLayout("laptop", offline, st);
  EXPECT_EQ(lo.DeviceTitle, "");
  EXPECT_EQ(lo.StatusTitle, "Daemon unreachable");
}

TEST(TrayClick, Decisions) {
  struct Case {
    std::string name;
    bool connect;
    traySnapshot snap;
    ClickCode code;
    std::string message;
  };
  auto snap = [](std::string visual, bool reachable, bool authorized, bool noConnect, bool noDisconnect) {
    traySnapshot s;
    s.Visual = std::move(visual);
    s.DaemonReachable = reachable;
    s.Authorized = authorized;
    s.PolicyConnectForbidden = noConnect;
    s.PolicyDisconnectForbidden = noDisconnect;
    return s;
  };
  const Case cases[] = {
      {"disconnect offline", false, snap("offline", false, false, false, false), ClickCode::Unreachable,
       "Agent service unreachable"},
      {"before any poll", true, traySnapshot{}, ClickCode::Unreachable, "Agent service unreachable"},
      {"connect while pending", true, snap("pending", true, true, false, false), ClickCode::AlreadyUp,
       "Already connected or connecting"},
      {"connect signed out", true, snap("disconnected", true, false, false, false), ClickCode::SignInRequired,
       "Sign in required — opening Torvane"},
      {"connect forbidden", true, snap("error", true, true, true, false), ClickCode::PolicyForbidden,
       "Connect is managed by your organization"},
      {"connect", true, snap("disconnected", true, true, false, false), ClickCode::Carry, ""},
      {"disconnect when down", false, snap("disconnected", true, true, false, true), ClickCode::AlreadyDown,
       "Already disconnected"},
      {"disconnect forbidden", false, snap("connected", true, true, false, true), ClickCode::PolicyForbidden,
       "Disconnect is managed by your organization"},
      {"disconnect", false, snap("connected", true, true, false, false), ClickCode::Carry, ""},
  };
  for (const auto& c : cases) {
    auto d = decideTrayClick(c.connect, c.snap);
    EXPECT_EQ(d.code, c.code) << c.name;
    EXPECT_EQ(d.message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace torvane::tray
