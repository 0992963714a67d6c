#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/cli/app.hpp"
#include "internal/cli/app_testing.hpp"
#include "internal/cli/posture.hpp"

namespace torvane::cli {
namespace {

using ::testing::HasSubstr;

ipc::PeerInfo peer(std::string id, std::string region, std::string status, std::string latency) {
  ipc::PeerInfo p;
  p.ID = std::move(id);
  p.Region = std::move(region);
  p.Status = std::move(status);
  p.Latency = std::move(latency);
  return p;
}

ipc::PostureCheckResult check(std::string type, bool passed, bool timedOut, std::string value) {
  ipc::PostureCheckResult c;
  c.Type = std::move(type);
  c.Passed = passed;
  c.TimedOut = timedOut;
  c.Value = std::move(value);
  return c;
}

ipc::StatusResult connected() {
  ipc::StatusResult s;
  s.ConnectionState = "connected";
  s.Connected = true;
  s.LatencyMs = 23;
  s.TunnelIP = "100.64.0.7";
  s.TXBytes = 1536;
  s.RXBytes = 5 * 1024 * 1024;
  s.PostureScore = 92;
  s.PostureCompliant = true;
  s.PostureChecks = {check("firewall", true, false, "enabled")};
  s.SessionDuration = "1h2m3s";
  s.LastPolicySync = "2026-03-01T11:58:30Z";
  s.GatewaysConnected = 1;
  s.GatewaysTotal = 2;
  auto exit = peer("gw-frankfurt-0001", "eu-central", "online", "23ms");
  exit.ExitEnabled = true;
  auto far = peer("gw-2", "", "offline", "");
  far.Name = "東京ゲートウェイ-long-name";
  far.ExitCapable = true;
  s.Peers = {exit, far};
  return s;
}

ipc::LoginStatusResult signedIn() {
  ipc::LoginStatusResult l;
  l.Authorized = true;
  l.Email = "ada@example.com";
  l.OrgName = "Example";
  return l;
}

App plainApp() {
  App app;
  app.Theme = NewTheme(true);
  app.Mode = ModePlain;
  app.now = testNow;
  return app;
}

App richApp() {
  App app;
  app.Mode = ModeRich;
  app.Theme = NewTheme(false);
  app.renderer = Renderer{ColorProfile::TrueColor, true};
  app.now = testNow;
  return app;
}

TEST(StatusCard, PlainGolden) {
  App app = plainApp();
  EXPECT_EQ(app.RenderStatusCard(connected(), signedIn()).plain(),
            "Torvane  ● Connected   ⟳ 23ms\n"
            "────────────────────────────────────────────\n"
            "Account   ada@example.com · Example\n"
            "Tunnel    100.64.0.7   ↑ 1.5 KB   ↓ 5.0 MB\n"
            "Posture   █████████░ 92   ✓ compliant   (kelvoctl posture)\n"
            "Session   1h2m3s\n"
            "Policy    synced 1m30s ago\n"
            "\n"
            "GATEWAYS  1/2 online\n"
            "● eu-central   gw-frankfur… 23ms  exit\n"
            "○ 東京ゲートウェイ-lo… gw-2         exit-capable");
}

// Each fixture: the record, then lines the card must hold (plain).
TEST(StatusCard, Variants) {
  struct Case {
    std::string name;
    std::function<void(ipc::StatusResult&, ipc::LoginStatusResult&)> setup;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {"connecting",
       [](auto& s, auto& l) {
         s = {};
         s.ConnectionState = "reconnecting";
         s.ConnectionSubtext = "waiting for network";
         l = {};
       },
       {"Torvane  ◐ Reconnecting", "  waiting for network", "Account   not logged in  (kelvoctl login)"},
       {"⟳", "GATEWAYS", "Posture"}},
      {"disconnected without state",
       [](auto& s, auto&) { s = {}; },
       {"Torvane  ○ Disconnected"},
       {}},
      {"disconnected with an earlier session's figures",
       [](auto& s, auto&) { s.ConnectionState = "disconnected"; },
       {"Torvane  ○ Disconnected", "Account   ada@example.com"},
       {"⟳", "Tunnel", "100.64.0.7", "↑", "Session"}},
      {"login_required",
       [](auto& s, auto&) { s.ConnectionState = "login_required"; },
       {"Torvane  · Login Required"},
       {}},
      {"degraded posture",
       [](auto& s, auto&) {
         s.PostureScore = 55;
         s.PostureCompliant = false;
       },
       {"Posture   ██████░░░░ 55   ⚠ non-compliant"},
       {}},
      {"admitted by the control plane with failing checks",
       [](auto& s, auto&) {
         s.PostureScore = 30;
         s.PostureCompliant = true;
         s.PostureVerdictSource = "control_plane";
       },
       {"Posture   ███░░░░░░░ 30   ✓ compliant per control plane   (kelvoctl posture)"},
       {}},
      {"refused by the control plane",
       [](auto& s, auto&) {
         s.PostureScore = 100;
         s.PostureCompliant = false;
         s.PostureVerdictSource = "control_plane";
       },
       {"100   ⚠ non-compliant per control plane"},
       {}},
      {"judged by the local checks",
       [](auto& s, auto&) {
         s.PostureScore = 30;
         s.PostureCompliant = false;
         s.PostureVerdictSource = "local";
       },
       {"Posture   ███░░░░░░░ 30   ⚠ non-compliant per local checks   (kelvoctl posture)"},
       {}},
      {"access denied by the control plane",
       [](auto& s, auto&) {
         s.PostureCompliant = false;
         s.AccessDenied = true;
         s.PostureVerdictSource = "control_plane";
       },
       {"92   ✗ access denied   (kelvoctl posture)"},
       {}},
      {"posture unknown",
       [](auto& s, auto&) {
         s.PostureChecks = {check("a", true, true, ""), check("b", false, true, "")};
       },
       {"Posture   ░░░░░░░░░░ —   unknown   (kelvoctl posture)"},
       {}},
      {"policy off",
       [](auto& s, auto&) {
         s.PostureCompliant = false;
         s.PosturePolicyEnabled = false;
       },
       {"92   not enforced"},
       {}},
      {"score zero with no checks",
       [](auto& s, auto&) {
         s.PostureScore = 0;
         s.PostureChecks.clear();
       },
       {},
       {"Posture"}},
      {"exit node on",
       [](auto& s, auto&) {
         s.ExitNodeStatus = "active";
         s.ExitNodeRegion = "eu-west";
         s.ExitEgressIP = "203.0.113.9";
       },
       {"Exit      eu-west (active) egress 203.0.113.9"},
       {}},
      {"exit node disabled",
       [](auto& s, auto&) { s.ExitNodeStatus = "disabled"; },
       {},
       {"Exit "}},
      {"org without e-mail",
       [](auto&, auto& l) { l.Email = ""; },
       {"Account    · Example"},
       {}},
      {"upgrade and warnings",
       [](auto& s, auto&) {
         s.UpgradeRequired = true;
         s.MinVersion = "2.0.0";
         s.DownloadURL = "https://dl.example/agent";
         s.KillSwitchActive = true;
         s.ConflictingDNSResolvers = {"10.0.0.53", "fd00::53"};
         s.DNSRedirectError = "port 53 taken";
         s.TLSInspectionTrustState = "error";
         s.DNSDegradedSeconds = 125;
         s.DNSProxy = ipc::DNSProxyStats{};
         s.DNSProxy->Queries = 40;
         s.DNSProxy->ClientFailures = 3;
         s.DNSProxy->OutageEpisodes = 1;
         s.DNSProxy->UpstreamRefused = 2;
         s.CaptivePortalDetected = true;
         s.LastError = "handshake failed";
       },
       {"⚠ Upgrade required  min 2.0.0 → https://dl.example/agent", "⛨ Kill switch active",
        "⚠ Conflicting DNS resolver(s): 10.0.0.53, fd00::53",
        "⚠ DNS redirection failed: port 53 taken (content filtering not active on this host)",
        "✗ TLS inspection trust unavailable: tenant trust certificate is not active (managed HTTPS inspection not "
        "active)",
        "⚠ DNS degraded: no gateway resolver has answered for 2m05s (serving cached answers; new names will not "
        "resolve)",
        "⚠ DNS proxy: 3 of 40 lookups failed outright across 1 outage(s); 2 refused by a gateway rate limit (see "
        "agent log: 'no gateway answered')",
        "⚠ Captive portal detected", "✗ handshake failed"},
       {}},
      {"an enforced switch that is down",
       [](auto& s, auto&) { s.KillSwitchError = "netsh advfirewall firewall add rule name=X: signal: killed"; },
       {"✗ Kill switch enforced but not raised: netsh advfirewall firewall add rule name=X: signal: killed "
        "(retrying)"},
       {"Kill switch active"}},
      {"an enforced switch whose raise failed while the previous run's rules hold",
       [](auto& s, auto&) {
         s.KillSwitchError = "nft: exit status 1";
         s.KillSwitchKeptRules = true;
       },
       {"✗ Kill switch enforced but not raised: nft: exit status 1 (retrying)",
        "⛨ Kill switch: the previous run's rules still hold"},
       {"Kill switch active"}},
      {"a lowering that left the switch's rules in force",
       [](auto& s, auto&) {
         s.KillSwitchLowerError = "rules still in force (Torvane-KillSwitch-BlockAll): nft: exit status 1";
         s.KillSwitchKeptRules = true;
       },
       {"✗ Kill switch not lowered, its rules still hold: rules still in force (Torvane-KillSwitch-BlockAll): nft: "
        "exit status 1 (retrying)"},
       {"Kill switch active", "previous run", "enforced but not raised"}},
      {"refusals alone",
       [](auto& s, auto&) {
         s.DNSProxy = ipc::DNSProxyStats{};
         s.DNSProxy->UpstreamRefused = 9;
         s.TLSInspectionTrustState = "active";
       },
       {},
       {"DNS proxy", "TLS inspection"}},
  };
  for (const auto& c : cases) {
    auto s = connected();
    auto l = signedIn();
    c.setup(s, l);
    App app = plainApp();
    const std::string card = app.RenderStatusCard(s, l).plain();
    const auto lines = text::split(card, "\n");
    for (const auto& w : c.want) {
      bool found = false;
      for (const auto& line : lines) found = found || line.starts_with(w) || line.find(w) != std::string::npos;
      EXPECT_TRUE(found) << c.name << ": missing " << w << "\n" << card;
    }
    for (const auto& a : c.absent) EXPECT_EQ(card.find(a), std::string::npos) << c.name << ": has " << a;
  }
}

TEST(StatusCard, StyledFrameAlignsWithWideNames) {
  App app = richApp();
  auto s = connected();
  s.ConnectionSubtext = "名前解決を待っています";
  for (int width : {40, 80, 120}) {
    s.Peers[0].Region = std::string(static_cast<size_t>(width / 10), 'x') + "区";
    const std::string out = app.text(app.RenderStatusCard(s, signedIn()));
    EXPECT_THAT(out, HasSubstr("\x1b["));
    const auto lines = text::split(stripSGR(out), "\n");
    ASSERT_GT(lines.size(), 3u);
    EXPECT_TRUE(lines.front().starts_with("╭"));
    EXPECT_TRUE(lines.back().starts_with("╰"));
    for (const auto& l : lines) EXPECT_EQ(displayWidth(l), displayWidth(lines.front())) << l;
  }
}

// On a terminal the card keeps within its columns, frame included; redirected output keeps
// its long lines.
TEST(StatusCard, KeepsToTheTerminalWidth) {
  auto s = connected();
  s.DNSRedirectError = "failed to apply DNS server 10.100.0.1: " + std::string(60, 'x') + " " +
                       "DNS steering: not part of this build, and a long reason besides";
  s.ConflictingDNSResolvers = {std::string(150, 'r')};
  s.ExitNodeStatus = "connected";
  s.ExitNodeRegion = "eu-central-1 with a very long region name that goes on";
  s.ExitEgressIP = "203.0.113.10";
  const struct {
    std::vector<std::string> args;
    bool tty;
    int columns;
  } cases[] = {
      {{"--rich", "status"}, true, 100}, {{"--rich", "status"}, true, 60}, {{"--plain", "status"}, true, 50},
      {{"--rich", "status"}, true, 20},
  };
  for (const auto& c : cases) {
    Harness h;
    h.tty = c.tty;
    h.width = c.columns;
    h.daemon->status = s;
    h.daemon->loginStatus = signedIn();
    h.env["TERM"] = "xterm-256color";
    const auto r = h.run(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto lines = text::split(stripSGR(r.out.substr(0, r.out.size() - 1)), "\n");
    const std::string where = text::join(c.args, " ") + " at " + std::to_string(c.columns) + " columns";
    for (const auto& l : lines) EXPECT_LE(displayWidth(l), c.columns) << where << ": " << l;
    if (c.args.front() == "--rich") {
      EXPECT_TRUE(lines.front().starts_with("╭")) << where;
      for (const auto& l : lines) EXPECT_EQ(displayWidth(l), displayWidth(lines.front())) << where << ": " << l;
    }
    // Nothing is lost: the words are all there, only the lines are broken.
    std::string joined;
    for (const auto& l : lines) joined += l;
    for (const auto& word : {"steering:", "besides", "203.0.113.10", "goes"}) {
      EXPECT_NE(joined.find(word), std::string::npos) << where << ": " << word;
    }
  }

  Harness redirected;
  redirected.width = 0;
  redirected.daemon->status = s;
  const auto r = redirected.run({"status"});
  EXPECT_THAT(r.out, HasSubstr("⚠ Conflicting DNS resolver(s): " + std::string(150, 'r') + "\n"));
}

TEST(StatusCard, LatencyStyles) {
  App app = richApp();
  EXPECT_EQ(app.latency(49).spans()[0].attrs, app.Theme.GoodTxt.attrs);
  EXPECT_EQ(app.latency(50).spans()[0].attrs, app.Theme.WarnTxt.attrs);
  EXPECT_EQ(app.latency(150).spans()[0].attrs, app.Theme.BadTxt.attrs);
}

TEST(Posture, ReportAndCard) {
  ipc::StatusResult s;
  s.PostureScore = 40;
  auto failed = check("firewall", false, false, "off");
  failed.Details = "no rules";
  failed.Remediation = "enable ufw";
  failed.RemediationURL = "https://docs.example/fw";
  s.PostureChecks = {check("disk_encryption", true, false, "luks"), failed, check("", true, true, "")};
  s.AccessDenied = true;
  s.AccessDenial = ipc::AccessDenialInfo{};
  s.AccessDenial->Description = "Access paused";

  const auto windows = toJson(buildPostureReport(s, "windows"));
  EXPECT_EQ(json::marshal(windows),
            R"({"score":40,"compliant":false,"access_denied":true,"platform":"windows","checks":[)"
            R"({"type":"disk_encryption","passed":true,"value":"luks","state":"pass"},)"
            R"({"type":"firewall","passed":false,"value":"off","details":"no rules","remediation":"enable ufw",)"
            R"("remediation_url":"https://docs.example/fw","state":"fail"},)"
            R"({"type":"","passed":true,"timed_out":true,"state":"unknown"}]})");
  const auto linux = toJson(buildPostureReport(s, "linux"));
  EXPECT_EQ(linux["checks"][1]["verify"].size(), 5u);

  App app = plainApp();
  EXPECT_EQ(app.RenderPosture(s, "linux").plain(),
            "POSTURE  ████░░░░░░ 40   ✗ access denied\n"
            "3 checks · 1 pass · 1 fail · 1 unknown\n"
            "────────────────────────────────────────────────────\n"
            "✓ disk_encryption  pass     luks\n"
            "    verify  lsblk -o NAME,TYPE,FSTYPE\n"
            "            dmsetup status\n"
            "            cat /etc/crypttab\n"
            "✗ firewall         fail     off\n"
            "    detail  no rules\n"
            "    fix     enable ufw\n"
            "    docs    https://docs.example/fw\n"
            "    verify  ufw status\n"
            "            firewall-cmd --state\n"
            "            systemctl is-active firewalld\n"
            "            iptables -L -n\n"
            "            nft list ruleset\n"
            "? —                unknown  —\n"
            "    note    state unknown — not counted in the score\n"
            "\n"
            "Verify commands are printed, not run: the agent already ran them.\n"
            "⚠ Access paused");

  ipc::StatusResult none;
  none.AccessDenial = s.AccessDenial;
  EXPECT_EQ(app.RenderPosture(none, "windows").plain(),
            "POSTURE  ░░░░░░░░░░ 0   ⚠ non-compliant\n"
            "No check detail reported yet — the agent sends posture with its next heartbeat.");
  EXPECT_EQ(json::marshal(toJson(buildPostureReport(none, "windows"))),
            R"({"score":0,"compliant":false,"platform":"windows","checks":[]})");
  auto copy = VerifyCommands("linux", "os_version");
  ASSERT_TRUE(copy);
  copy->push_back("x");
  EXPECT_EQ(VerifyCommands("linux", "os_version")->size(), 1u);
  EXPECT_FALSE(VerifyCommands("windows", "firewall"));
}

TEST(Tables, AccountsAndGatewaysPlain) {
  App app = plainApp();
  ipc::AccountsListResult list;
  EXPECT_EQ(app.RenderAccounts(list).plain(), "No accounts enrolled. Run kelvoctl login to add one.");
  list.ActiveID = "a1";
  ipc::AccountSummary a1, a2;
  a1.ID = "a1";
  a1.UserEmail = "ada@example.com";
  a1.OrgName = "Example";
  a1.TenantID = "tenant-0123456789";
  a1.EnrollmentMethod = "device";
  a1.LastUsed = "2026-03-01T11:00:00Z";
  a2.ID = "a2";
  a2.Active = true;
  a2.TenantID = "t-14-chars-xyz";
  a2.LastUsed = "not a time";
  ipc::AccountSummary a3;
  a3.ID = "a3";
  list.Accounts = {a1, a2, a3};
  EXPECT_EQ(app.RenderAccounts(list).plain(),
            "    EMAIL            ORG      TENANT          METHOD  LAST USED  \n"
            " ●  ada@example.com  Example  tenant-012345…  device  1h0m ago   \n"
            " ●  —                —        t-14-chars-xyz  —       not a time \n"
            "    —                —        —               —                  ");

  ipc::StatusResult s = connected();
  s.Peers[0].Type = "gateway";
  s.Peers[0].AllowedIPs = {"10.0.0.0/8", "10.1.0.0/16", "0.0.0.0/0"};
  s.Peers[1].Status = "weird";
  EXPECT_EQ(app.RenderGateways(s).plain(),
            "Gateways  1/2 online\n"
            "    REGION                      ID            TYPE     STATUS  LATENCY  HANDSHAKE  ROUTES   \n"
            " ●  eu-central                  gw-frankfur…  gateway  online  23ms     —          3 (exit) \n"
            " ·  東京ゲートウェイ-long-name  gw-2          —        weird   —        —          0        ");
  s.Peers.clear();
  EXPECT_EQ(app.RenderGateways(s).plain(), "No gateways configured.");

  App rich = richApp();
  const auto lines = text::split(stripSGR(rich.text(rich.RenderGateways(connected()))), "\n");
  ASSERT_EQ(lines.size(), 7u);
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(displayWidth(lines[i]), displayWidth(lines[1])) << lines[i];
}

TEST(Settings, FourOrSevenLines) {
  App app = plainApp();
  ipc::SettingsResult s;
  s.LogLevel = "info";
  s.AutoConnect = true;
  EXPECT_EQ(app.RenderSettings(s).plain(),
            "Settings\n"
            "Log level info\n"
            "Auto-connect on\n"
            "On startup off");
  s.EnforcedLogLevelOverride = "debug";
  s.EnforcedAutoConnect = "enforce_on";
  s.EnforcedLaunchOnStartup = "enforce_off";
  s.EnforcedKillSwitch = "enforce_on";
  s.EnforcedSessionTimeoutHours = 8;
  s.EnforcedDNSServers = "10.0.0.53";
  EXPECT_EQ(app.RenderSettings(s).plain(),
            "Settings\n"
            "Log level info  (enforced: debug)\n"
            "Auto-connect on  (enforced: enforce_on)\n"
            "On startup off  (enforced: enforce_off)\n"
            "Kill switch —  (enforced: enforce_on)\n"
            "Timeout   (enforced: 8h)\n"
            "DNS       —  (enforced: 10.0.0.53)");
}

TEST(Farway, Cards) {
  App app = plainApp();
  ipc::FarwayStatusResult f;
  f.State = "idle";
  f.PopRegion = "eu";
  EXPECT_EQ(app.RenderFarway(f).plain(),
            "Farway  · Idle\nPublic egress is not active. Enroll with: kelvoctl farway enroll");
  f.State = "connected";
  EXPECT_EQ(app.RenderFarway(f).plain(),
            "Farway  ● Connected\n────────────────────────────────\nRegion    eu");
  f.State = "standby";
  f.PeerID = "peer-0123456789abcdef";
  f.ExpiresAt = testNow() + std::chrono::hours(2);
  f.LastErrorMessage = "quota";
  EXPECT_EQ(app.RenderFarway(f).plain(),
            "Farway  · Standby\n────────────────────────────────\nRegion    eu\nPeer      peer-012345…\n"
            "Expires   2h0m left\n✗ quota");
}

}  // namespace
}  // namespace torvane::cli
