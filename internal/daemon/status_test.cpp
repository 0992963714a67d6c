#include <gtest/gtest.h>

#include "internal/base/text.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/daemon/test_support.hpp"
#include "internal/platform/uapi_fake.hpp"
#include "internal/wg/keys.hpp"

namespace torvane::daemon {
namespace {

using testing::access;
using testing::ScopedSeam;
using testing::RuntimeFixture;
using torvane::testing::eventually;
using Locked = testing::RuntimeTestAccess::Locked;

class StatusTest : public RuntimeFixture {
 protected:
  std::shared_ptr<Runtime> rt = newRuntime();
  bool ifacePresent = true;
  ScopedOverride<bool(const std::string&)> ifaceHook{wg::InterfaceExists,
                                                     [this](const std::string&) { return ifacePresent; }};

  void withLock(const std::function<void(Locked&)>& fn) {
    Locked r(*rt);
    fn(r);
  }
  TimePoint at(std::string_view t) { return *text::parseRFC3339(t); }
};

// ---- golden JSON of the status answer ----

TEST_F(StatusTest, EmptyRuntimeAnswersOnlyTheAlwaysPresentKeys) {
  EXPECT_EQ(ipc::marshal(rt->Snapshot()),
            R"({"agent_status":"","connection_state":"","gateways_total":0,"gateways_connected":0,"connected":false})");
}

TEST_F(StatusTest, StartedRuntimeAnswersTheTemplate) {
  writeConfig();
  auto [ctx, cancel] = withCancel(Context::background());
  rt->Start(ctx);
  // The posture task collects once at the start; its (empty) local result names its basis.
  ASSERT_TRUE(eventually([&] { return !rt->Snapshot().PostureVerdictSource.empty(); }));
  EXPECT_EQ(ipc::marshal(rt->Snapshot()),
            R"({"agent_status":"online","connection_state":"disconnected","gateways_total":0,)"
            R"("gateways_connected":0,"connected":false,"posture_verdict_source":"local",)"
            R"("trust_policy_mode":"standard",)"
            R"("trust_policy_compliant":true,"user_ipc_available":true})");
  cancel();
  rt->Wait();
}

TEST_F(StatusTest, SnapshotOverlaysInKeyOrder) {
  auto blocks = std::make_shared<testing::FakeBlockPage>();
  blocks->latest = BlockNotice{"bad.example", "c-1", "", "policy", at("2026-10-12T22:01:39.5Z")};
  killSwitch->enabled = true;
  withLock([&](Locked& r) {
    r.blockPageServer = blocks;
    r.dnsResolverPolicy = std::make_shared<api::DNSResolverPolicy>(api::DNSResolverPolicy{true, {}});
    r.devicePolicy = std::make_shared<api::DevicePolicy>(api::DevicePolicy{
        "enforce_on", "enforce_off", "enforce_on", "enforce_on", "1.2.0", 8, "enforce_on", "office", "enforce_on",
        "not-an-address, ", "debug", "hash-never-shown"});
    r.exitNodeMode = "optional";
    r.exitNodeEnabled = true;
    r.selectedExitNodeID = "gw-2";
    r.exitFailover.notice = "Exit moved to gw-2";
    r.exitFailover.noticeAt = 1791849699;
    r.lastPolicySync = "2026-10-12T22:01:39Z";
    r.engineRunning = true;
    r.iface = "tvn0";
    r.status = statusTemplate();
    r.status.ConnectionState = "connected";
    r.status.GatewaysTotal = 2;
    r.status.GatewaysConnected = 1;
    r.status.Connected = true;
    r.status.TunnelIP = "100.64.0.9";
    ipc::PeerInfo peer;
    peer.ID = "gw-1";
    peer.Name = "Frankfurt Gateway";
    peer.Type = "gateway";
    peer.Status = "connected";
    r.status.Peers = {peer};
    r.posture.PosturePolicyEnabled = false;
    ipc::PostureCheckResult firewall;
    firewall.Type = "firewall";
    firewall.Passed = true;
    r.posture.PostureChecks = {firewall};
    r.status.UserIPCAvailable = false;
    r.status.UserIPCReason = "no interactive user";
  });
  EXPECT_EQ(ipc::marshal(rt->Snapshot()),
            R"({"dns_block":{"domain":"bad.example","correlation_id":"c-1","reason_code":"policy",)"
            R"("at":"2026-10-12T22:01:39.5Z"},"dns_resolver_pool_unavailable":true,)"
            R"("agent_status":"online","connection_state":"connected","gateways_total":2,)"
            R"("gateways_connected":1,"connected":true,"tunnel_ip":"100.64.0.9",)"
            R"("peers":[{"id":"gw-1","name":"Frankfurt Gateway","type":"gateway","status":"connected"}],)"
            R"("exit_node_mode":"optional","exit_node_enabled":true,"selected_exit_node_id":"gw-2",)"
            R"("exit_switch_notice":"Exit moved to gw-2","exit_switch_at":1791849699,)"
            R"("last_policy_sync":"2026-10-12T22:01:39Z","posture_policy_enabled":false,)"
            R"("posture_checks":[{"type":"firewall","passed":true}],)"
            R"("enforced_auto_connect":"enforce_on","enforced_launch_on_startup":"enforce_off",)"
            R"("enforced_kill_switch":"enforce_on","enforced_disable_disconnect":"enforce_on",)"
            R"("enforced_min_agent_version":"1.2.0","enforced_session_timeout_hours":8,)"
            R"("enforced_tamper_protection":"enforce_on","enforced_trusted_networks":"office",)"
            R"("enforced_captive_portal_detection":"enforce_on","enforced_dns_servers":"not-an-address, ",)"
            R"("enforced_log_level_override":"debug","kill_switch_active":true,"user_ipc_reason":"no interactive user"})");
}

TEST_F(StatusTest, ResolverPoolIsUnavailableOnlyWithoutAnyAddress) {
  struct Case {
    const char* name;
    std::optional<api::DNSResolverPolicy> policy;
    const char* dnsServers;  // nullptr: no device policy
    bool want;
  };
  const Case cases[] = {
      {"no policy", std::nullopt, nullptr, false},
      {"not required", api::DNSResolverPolicy{false, {}}, nullptr, false},
      {"required, empty", api::DNSResolverPolicy{true, {}}, nullptr, true},
      {"required, listed", api::DNSResolverPolicy{true, {"10.0.0.53"}}, nullptr, false},
      {"device policy names a server", api::DNSResolverPolicy{true, {}}, " bogus , 9.9.9.9", false},
      {"device policy names none", api::DNSResolverPolicy{true, {}}, "bogus", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    withLock([&](Locked& r) {
      r.dnsResolverPolicy = c.policy ? std::make_shared<api::DNSResolverPolicy>(*c.policy) : nullptr;
      r.devicePolicy = nullptr;
      if (c.dnsServers) {
        r.devicePolicy = std::make_shared<api::DevicePolicy>();
        r.devicePolicy->DNSServers = c.dnsServers;
      }
      r.status.DNSResolverPoolUnavailable = !c.want;  // the overlay decides, not the record
    });
    EXPECT_EQ(rt->Snapshot().DNSResolverPoolUnavailable, c.want);
  }
}

TEST_F(StatusTest, PickPolicyDNSTakesTheFirstAddress) {
  EXPECT_FALSE(pickPolicyDNS(nullptr));
  struct Case {
    std::string servers;
    std::string want;  // empty: none
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"dns.example, 2001:db8::53 ,10.0.0.53", "2001:db8::53"},
      {"10.0.0.1; nameserver 6.6.6.6", ""},
      {" , ::ffff:192.0.2.53", "::ffff:192.0.2.53"},
  };
  for (const auto& c : cases) {
    api::DevicePolicy p;
    p.DNSServers = c.servers;
    const auto got = pickPolicyDNS(&p);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.servers;
      continue;
    }
    ASSERT_TRUE(got) << c.servers;
    // The text goes on as written, with the address it was parsed into.
    EXPECT_EQ(got->given, c.want);
    EXPECT_EQ(got->addr.str(), c.want);
  }
}

TEST_F(StatusTest, WithoutDevicePolicyTheEnforcedFieldsAreTheRecords) {
  withLock([&](Locked& r) { r.status.EnforcedKillSwitch = "enforce_on"; });
  EXPECT_EQ(rt->Snapshot().EnforcedKillSwitch, "enforce_on");
}

TEST_F(StatusTest, AVanishedTunnelInterfaceShowsDisconnectedOnTheCopyOnly) {
  struct Case {
    const char* state;
    bool running;
    bool present;
    bool overlaid;
  };
  const Case cases[] = {
      {"connected", true, false, true},   {"partial", true, false, true},  {"connecting", true, false, false},
      {"reconnecting", true, false, false}, {"connected", false, false, false}, {"connected", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.running ? " running" : " stopped") + (c.present ? " present" : ""));
    ifacePresent = c.present;
    withLock([&](Locked& r) {
      r.engineRunning = c.running;
      r.iface = "tvn0";
      r.status.ConnectionState = c.state;
      r.status.Connected = true;
      r.status.GatewaysConnected = 3;
      r.status.ConnectionSubtext.clear();
      r.status.Peers.assign(2, ipc::PeerInfo{});
      r.status.Peers[0].Status = "connected";
      r.status.Peers[1].Status = "ready";
    });
    auto snap = rt->Snapshot();
    if (c.overlaid) {
      EXPECT_EQ(snap.ConnectionState, "disconnected");
      EXPECT_FALSE(snap.Connected);
      EXPECT_EQ(snap.GatewaysConnected, 0);
      EXPECT_EQ(snap.ConnectionSubtext, "Tunnel interface missing");
      // No row may still call a gateway connected through a tunnel that is gone.
      EXPECT_EQ(snap.Peers[0].Status, "connection_lost");
      EXPECT_EQ(snap.Peers[1].Status, "ready");
    } else {
      EXPECT_EQ(snap.ConnectionState, c.state);
      EXPECT_TRUE(snap.Connected);
      EXPECT_EQ(snap.ConnectionSubtext, "");
      EXPECT_EQ(snap.Peers[0].Status, "connected");
    }
    Locked stored(*rt);
    EXPECT_EQ(stored.status.ConnectionState, c.state);  // the stored record is untouched
    EXPECT_EQ(stored.status.GatewaysConnected, 3);
  }
}

// ---- setters ----

TEST_F(StatusTest, SetAuthOKClearsOnlySignInCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"login_required", ""}, {"revoked", ""}, {"unauthorized", ""},
      {"agent revoked", "agent revoked"}, {"tls_pins_required", "tls_pins_required"},
  };
  for (const auto& [before, after] : cases) {
    withLock([&](Locked& r) { r.status.LastError = before; });
    access(rt).setAuthOK(false);
    EXPECT_EQ(rt->Snapshot().LastError, before);
    EXPECT_FALSE(rt->AuthOK());
    clock.advance(std::chrono::seconds(1));
    access(rt).setAuthOK(true);
    EXPECT_EQ(rt->Snapshot().LastError, after) << before;
    EXPECT_TRUE(rt->AuthOK());
    EXPECT_EQ(Locked(*rt).authTime, clock.now());
  }
}

TEST_F(StatusTest, TrustPolicyStatusFollowsThePinRequirement) {
  struct Case {
    bool managed, require;
    std::vector<std::string> pins;
    const char* before;
    const char* mode;
    bool compliant;
    const char* after;
  };
  const Case cases[] = {
      {true, false, {}, "another error", "managed", false, "another error"},
      {true, false, {}, "", "managed", false, "tls_pins_required"},
      {true, false, {"sha256/x"}, "tls_pins_required", "managed", true, ""},
      {false, false, {}, "tls_pins_required", "standard", true, ""},
      {false, true, {}, "", "standard", false, "tls_pins_required"},
      {false, false, {}, "revoked", "standard", true, "revoked"},
  };
  for (const auto& c : cases) {
    withLock([&](Locked& r) { r.status.LastError = c.before; });
    config::SecurityConfig sec;
    sec.ManagedMode = c.managed;
    sec.RequireTLSPins = c.require;
    sec.TLSPins = c.pins;
    rt->SetTrustPolicyStatus(sec);
    auto snap = rt->Snapshot();
    EXPECT_EQ(snap.TrustPolicyMode, c.mode);
    EXPECT_EQ(snap.TrustPolicyCompliant, c.compliant);
    EXPECT_EQ(snap.LastError, c.after) << c.before;
  }
}

TEST_F(StatusTest, IPCStatusAndDNSConflicts) {
  rt->SetIPCStatus(false, "read-only");
  dns->conflicts = {"Corp VPN (10.0.0.1)"};
  access(rt).refreshDNSConflicts();
  auto snap = rt->Snapshot();
  EXPECT_FALSE(snap.UserIPCAvailable);
  EXPECT_EQ(snap.UserIPCReason, "read-only");
  EXPECT_EQ(snap.ConflictingDNSResolvers, std::vector<std::string>{"Corp VPN (10.0.0.1)"});
}

// ---- traffic sampler ----

class SampleWGTest : public StatusTest {
 protected:
  std::shared_ptr<wg::Manager> mgr = std::make_shared<wg::Manager>(wg::Manager::Private{});
  std::function<Result<wg::Stats>(wg::Manager&)> stats = [](wg::Manager&) -> Result<wg::Stats> {
    return fail("uapi closed");
  };
  ScopedSeam<Result<wg::Stats>(wg::Manager&)> statsHook{seams->managerStats,
                                                            [this](wg::Manager& m) { return stats(m); }};
  std::shared_ptr<platform::uapi::MemoryDevice> device = std::make_shared<platform::uapi::MemoryDevice>();
  ScopedOverride<Result<std::unique_ptr<platform::uapi::Client>>()> clientHook{
      wg::newConfigClientHook, [this]() -> Result<std::unique_ptr<platform::uapi::Client>> {
        auto c = std::make_unique<platform::uapi::FakeClient>();
        c->add("tvn0", device);
        return std::unique_ptr<platform::uapi::Client>(std::move(c));
      }};

  void running(bool on) {
    withLock([&](Locked& r) {
      r.engineRunning = on;
      r.wgMgr = mgr;
    });
  }
  std::pair<uint64_t, uint64_t> counters() {
    auto s = rt->Snapshot();
    return {s.RXBytes, s.TXBytes};
  }
  void addPeer(int64_t rx, int64_t tx) {
    auto key = wg::publicKeyOf(*wg::generatePrivateKey());
    ASSERT_TRUE(device->set("public_key=" + platform::uapi::keyHex(*key) + "\n").has_value());
    device->setPeerStats(*key, TimePoint{}, rx, tx);
  }
};

TEST_F(SampleWGTest, ManagerStatisticsAreWrittenWhileTheEngineRuns) {
  stats = [](wg::Manager&) -> Result<wg::Stats> { return wg::Stats{2, 1000, 2000}; };
  access(rt).sampleWG("tvn0");
  EXPECT_EQ(counters(), (std::pair<uint64_t, uint64_t>{0, 0}));  // engine not running
  running(true);
  access(rt).sampleWG("tvn0");
  EXPECT_EQ(counters(), (std::pair<uint64_t, uint64_t>{1000, 2000}));
}

TEST_F(SampleWGTest, FallsBackToTheDeviceAndSumsItsPeers) {
  addPeer(100, 7);
  addPeer(50, 3);
  running(true);
  access(rt).sampleWG("tvn0");
  EXPECT_EQ(counters(), (std::pair<uint64_t, uint64_t>{150, 10}));
  EXPECT_TRUE(lines->contains("wgMgr.GetStats failed"));

  access(rt).sampleWG("missing0");  // the device cannot be read: nothing is updated
  EXPECT_EQ(counters(), (std::pair<uint64_t, uint64_t>{150, 10}));
}

TEST_F(SampleWGTest, AnEngineThatStopsMeanwhileKeepsItsCounters) {
  running(true);
  stats = [this](wg::Manager&) -> Result<wg::Stats> {
    withLock([](Locked& r) { r.engineRunning = false; });
    return wg::Stats{1, 5, 6};
  };
  access(rt).sampleWG("tvn0");
  EXPECT_EQ(counters(), (std::pair<uint64_t, uint64_t>{0, 0}));
}

// ---- posture ----

CheckResult check(std::string type, bool passed, bool timedOut = false) {
  CheckResult c;
  c.Type = std::move(type);
  c.Passed = passed;
  c.TimedOut = timedOut;
  return c;
}

TEST_F(StatusTest, PostureSnapshotsDecideComplianceUnlessAVerdictWasApplied) {
  struct Case {
    const char* name;
    std::vector<CheckResult> checks;
    Duration age;
    bool verdictApplied;
    bool compliantBefore;
    bool want;
  };
  const Case cases[] = {
      {"all passed", {check("firewall", true), check("antivirus", true)}, 0s, false, false, true},
      {"one failed", {check("firewall", true), check("antivirus", false)}, 0s, false, true, false},
      {"time-outs do not count", {check("firewall", true), check("antivirus", false, true)}, 0s, false, false, true},
      {"nothing known", {check("firewall", false, true)}, 0s, false, true, false},
      {"no checks", {}, 0s, false, true, false},
      {"stale", {check("firewall", true)}, 121s, false, true, false},
      {"120 s is still fresh", {check("firewall", true)}, 120s, false, false, true},
      {"verdict decides", {check("firewall", false)}, 0s, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    withLock([&](Locked& r) {
      r.postureVerdictApplied = c.verdictApplied;
      r.posture.PostureCompliant = c.compliantBefore;
    });
    PostureSnapshot snap;
    snap.Checks = c.checks;
    snap.TrustScore = 55;
    snap.CollectedAt = clock.now() - c.age;
    access(rt).applyPostureSnapshot(&snap);
    auto s = rt->Snapshot();
    EXPECT_EQ(s.PostureCompliant, c.want);
    EXPECT_EQ(s.PostureScore, 55);
    ASSERT_EQ(s.PostureChecks.size(), c.checks.size());
    for (size_t i = 0; i < c.checks.size(); ++i) {
      EXPECT_EQ(s.PostureChecks[i].Type, c.checks[i].Type);
      EXPECT_EQ(s.PostureChecks[i].TimedOut, c.checks[i].TimedOut);
    }
  }
  access(rt).applyPostureSnapshot(nullptr);  // nothing
  EXPECT_EQ(rt->Snapshot().PostureScore, 55);
}

TEST_F(StatusTest, HeartbeatPostureReusesAFreshCollection) {
  posture->next->Checks = {check("firewall", true)};
  posture->next->CollectedAt = clock.now();
  auto bg = Context::background();
  auto first = access(rt).heartbeatPostureSnapshot(bg);
  clock.advance(std::chrono::seconds(100));
  auto second = access(rt).heartbeatPostureSnapshot(bg);
  EXPECT_EQ(posture->collections.load(), 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(rt->Snapshot().PostureCompliant);

  clock.advance(std::chrono::seconds(21));  // 121 s: stale
  (void)access(rt).heartbeatPostureSnapshot(bg);
  EXPECT_EQ(posture->collections.load(), 2);

  access(rt).dropPostureManager();
  EXPECT_EQ(access(rt).heartbeatPostureSnapshot(bg), nullptr);
}

// The fetch at connect sends the collection at start when that one has just ended, and
// otherwise collects: a user who has just mended a check and connects is judged anew.
TEST_F(StatusTest, ConfigFetchPostureReusesOnlyAJustEndedCollection) {
  posture->next->Checks = {check("firewall", true)};
  posture->next->CollectedAt = clock.now();
  auto bg = Context::background();
  ASSERT_NE(access(rt).collectConfigPosture(bg), nullptr);
  clock.advance(kConnectPostureReuse);
  ASSERT_NE(access(rt).collectConfigPosture(bg), nullptr);
  EXPECT_EQ(posture->collections.load(), 1);

  clock.advance(std::chrono::milliseconds(1));
  ASSERT_NE(access(rt).collectConfigPosture(bg), nullptr);
  EXPECT_EQ(posture->collections.load(), 2);
}

TEST_F(StatusTest, HeartbeatRecordUsesTheCollectionTimeForChecksWithoutOne) {
  EXPECT_EQ(apiPostureSnapshot(nullptr), nullptr);
  PostureSnapshot snap;
  CheckResult timed = check("firewall", true);
  timed.CheckedAt = at("2026-10-12T22:00:00.75Z");
  timed.Value = "on";
  timed.Error = "";
  CheckResult untimed = check("antivirus", false, true);
  untimed.Error = "check timed out";
  snap.Checks = {timed, untimed};
  snap.TrustScore = 40;
  snap.CollectedAt = at("2026-10-12T22:01:39.9Z");
  snap.Platform = "windows";
  snap.Arch = "amd64";
  auto out = apiPostureSnapshot(&snap);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->Checks.size(), 2u);
  EXPECT_EQ(out->Checks[0], (api::PostureCheck{"firewall", true, false, "on", "", "", "2026-10-12T22:00:00Z"}));
  EXPECT_EQ(out->Checks[1],
            (api::PostureCheck{"antivirus", false, true, "", "", "check timed out", "2026-10-12T22:01:39Z"}));
  EXPECT_EQ(out->TrustScore, 40);
  EXPECT_EQ(out->CollectedAt, "2026-10-12T22:01:39Z");
  EXPECT_EQ(out->AgentVersion, buildinfo::Version);
  snap.AgentVersion = "9.9.9";
  EXPECT_EQ(apiPostureSnapshot(&snap)->AgentVersion, "9.9.9");
}

}  // namespace
}  // namespace torvane::daemon
