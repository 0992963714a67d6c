#include "internal/farway/runtime.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"
#include "internal/base/zoned_time.hpp"

namespace torvane::farway {
namespace {

using testing::eventually;

class StubAPI final : public CredentialsAPI {
 public:
  Result<IssueResponse> Issue(const Context&, const IssueRequest& req) override {
    IssueResponse r;
    r.PeerID = "peer-1";
    r.WGPrivateKey = "k";
    r.WGServerPubkey = "p";
    r.EndpointHostPort = "198.51.100.7:51820";
    r.PopID = "pop-1";
    r.PopRegion = req.RegionHint.empty() ? "eu-central" : req.RegionHint;
    if (withExpiry) r.ExpiresAt = *text::parseRFC3339Zoned("2026-12-16T10:00:00+02:00");
    return r;
  }
  Result<IssueResponse> RegionSwitch(const Context& ctx, const RegionSwitchRequest& req) override {
    return Issue(ctx, IssueRequest{{}, req.NewRegion, ""});
  }
  Result<RevokeResponse> Revoke(const Context&, const std::string&) override { return RevokeResponse{}; }
  bool withExpiry = true;
};

class CountingProber final : public Prober {
 public:
  ProbeResult Probe(const Context&) override {
    calls++;
    return {};
  }
  std::atomic<int> calls{0};
};

RuntimeConfig baseConfig(const std::string& dir) {
  RuntimeConfig c;
  c.TenantID = "tenant-1";
  c.AgentID = "agent-1";
  c.DeviceFingerprint = "agent-1";
  c.ControlBaseURL = "https://cp.invalid";
  c.TokenFn = [] { return std::string("tok"); };
  c.WGConfigDir = dir;
  c.Tunnel = std::make_shared<NoopController>();
  c.Posture = std::make_shared<FuncCollector>(nullptr);
  c.PreferredRegions = {"eu-central", "us-east"};
  return c;
}

TEST(FarwayRuntime, BuildChecksInOrder) {
  struct Case {
    std::function<void(RuntimeConfig&)> spoil;
    std::string want;
  } cases[] = {
      {[](RuntimeConfig& c) { c.AgentID.clear(); }, "kelvofarway/runtime: TenantID + AgentID required"},
      {[](RuntimeConfig& c) { c.DeviceFingerprint.clear(); }, "kelvofarway/runtime: DeviceFingerprint required"},
      {[](RuntimeConfig& c) { c.ControlBaseURL.clear(); }, "kelvofarway/runtime: ControlBaseURL required"},
      {[](RuntimeConfig& c) { c.TokenFn = nullptr; }, "kelvofarway/runtime: TokenFn required"},
      {[](RuntimeConfig& c) { c.WGConfigDir.clear(); }, "kelvofarway/runtime: WGConfigDir required"},
      {[](RuntimeConfig& c) { c.Tunnel = nullptr; }, "kelvofarway/runtime: Tunnel required"},
      {[](RuntimeConfig& c) { c.Posture = nullptr; }, "kelvofarway/runtime: Posture required"},
  };
  for (const auto& c : cases) {
    RuntimeConfig cfg = baseConfig("/nonexistent");
    c.spoil(cfg);
    auto r = Runtime::Build(cfg);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto ok = Runtime::Build(baseConfig("/nonexistent"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->status().State, "idle");
  EXPECT_FALSE((*ok)->watchdogRunning()) << "Build starts nothing";
}

TEST(FarwayRuntime, EnrollStartsTheWatchdogAndRevokeStopsIt) {
  files::TempDir tmp("farway-rt");
  RuntimeConfig cfg = baseConfig(tmp.file("wg"));
  auto api = std::make_shared<StubAPI>();
  auto prober = std::make_shared<CountingProber>();
  std::mutex mu;
  std::vector<Event> seen;
  cfg.API = api;
  cfg.prober = prober;
  cfg.OnEvent = [&](const Event& e) {
    std::lock_guard lk(mu);
    seen.push_back(e);
  };
  auto rt = std::move(*Runtime::Build(cfg));

  auto idle = rt->Revoke(Context::background(), "");
  EXPECT_TRUE(errors::is(idle, ErrNotActive));

  ASSERT_TRUE(rt->Enroll(Context::background()).has_value());
  EXPECT_TRUE(rt->watchdogRunning());
  ASSERT_TRUE(eventually([&] { return prober->calls.load() >= 1; })) << "the first probe runs at once";
  ASSERT_TRUE(eventually([&] { return rt->selector().Current() == "eu-central"; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() == 2;
  })) << "the caller's handler sees every event";

  auto again = rt->Enroll(Context::background());
  EXPECT_TRUE(errors::is(again, ErrAlreadyActive));
  EXPECT_TRUE(rt->watchdogRunning());

  RuntimeStatus s = rt->status();
  EXPECT_EQ(s.State, "active");
  EXPECT_EQ(s.PopRegion, "eu-central");
  EXPECT_EQ(s.ExpiresAt, "2026-12-16T10:00:00+02:00") << "in the offset the control plane gave";
  IPCAdapter adapter(*rt);
  IPCStatus is = adapter.FarwayStatus(Context::background());
  EXPECT_EQ(is.EndpointHostPort, "198.51.100.7:51820");
  ASSERT_TRUE(is.ExpiresAt.has_value());
  EXPECT_EQ(text::formatRFC3339(*is.ExpiresAt), "2026-12-16T08:00:00Z");

  ASSERT_TRUE(rt->SwitchRegion(Context::background(), "us-east", "user_initiated").has_value());
  ASSERT_TRUE(eventually([&] { return rt->selector().Current() == "us-east"; }));
  EXPECT_TRUE(rt->watchdogRunning()) << "a switch leaves the watchdog running";

  ASSERT_TRUE(rt->Revoke(Context::background(), "").has_value());
  EXPECT_FALSE(rt->watchdogRunning());
  s = rt->status();
  EXPECT_EQ(s.State, "idle");
  EXPECT_EQ(s.PeerID, "");
  EXPECT_EQ(s.LastError, "");
  ASSERT_TRUE(rt->Enroll(Context::background()).has_value());
  EXPECT_TRUE(rt->watchdogRunning()) << "a new enrolment starts it again";
}

TEST(FarwayRuntime, StatusWithoutExpiry) {
  files::TempDir tmp("farway-rt");
  RuntimeConfig cfg = baseConfig(tmp.file("wg"));
  auto api = std::make_shared<StubAPI>();
  api->withExpiry = false;
  cfg.API = api;
  auto rt = std::move(*Runtime::Build(cfg));
  ASSERT_TRUE(rt->Enroll(Context::background()).has_value());
  IPCAdapter adapter(*rt);
  EXPECT_FALSE(adapter.FarwayStatus(Context::background()).ExpiresAt.has_value());
  EXPECT_EQ(rt->status().ExpiresAt, "");
}

}  // namespace
}  // namespace torvane::farway
