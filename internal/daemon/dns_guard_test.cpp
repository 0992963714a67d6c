// The recorded resolver verification and what follows it: the DNS-leak guard in strict mode,
// the reasons as the status carries them, and the block page's texts.
#include <gtest/gtest.h>

#include "internal/daemon/test_support.hpp"

namespace torvane::daemon {
namespace {

using testing::access;
using testing::RuntimeFixture;

// A guard that records what it is asked and fails as scripted.
class ScriptedGuard final : public DNSLeakGuard {
 public:
  std::mutex mu;
  bool up = false;
  std::optional<std::string> enableError, disableError;
  std::vector<std::string> spared;
  int disables = 0;

  Status Enable(const std::vector<std::string>& tunnelInterfaces) override {
    std::lock_guard l(mu);
    spared = tunnelInterfaces;
    if (enableError) return fail(*enableError);
    up = true;
    return ok();
  }
  Status Disable() override {
    std::lock_guard l(mu);
    disables++;
    if (disableError) return fail(*disableError);
    up = false;
    return ok();
  }
  bool IsEnabled() override {
    std::lock_guard l(mu);
    return up;
  }
};

class DNSGuardTest : public RuntimeFixture {
 protected:
  std::shared_ptr<ScriptedGuard> guard = std::make_shared<ScriptedGuard>();
  std::shared_ptr<Runtime> rt;

  void SetUp() override {
    RuntimeFixture::SetUp();
    Services s = services();
    s.dnsLeakGuard = guard;
    rt = NewRuntime(cfgPath, logger, tamper, s, clock);
  }
  void record(const std::string& state, const std::string& reason = "") {
    (void)access(rt).recordDNSVerification(state, reason, {});
  }
  std::pair<std::string, std::string> guardStatus() {
    auto s = rt->Snapshot();
    return {s.DNSLeakGuardState, s.DNSLeakGuardError};
  }
};

TEST_F(DNSGuardTest, FollowsTheRecordedVerificationInStrictMode) {
  struct Step {
    const char* mode;  // set before the recording; nullptr: unchanged
    const char* state;  // recorded; nullptr: none
    const char* wantState;
    bool wantUp;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"strict: drift raises, verified lowers",
       {{" STRICT ", "drift", "protected", true}, {nullptr, "verified", "inactive", false}}},
      {"strict: unknown keeps the guard up", {{"strict", "unknown", "protected", true}}},
      {"availability: drift leaves it down", {{"availability", "drift", "disabled", false}}},
      {"an unknown word is availability", {{"strikt", "drift", "disabled", false}}},
      {"strict to availability lowers at once",
       {{"strict", "drift", "protected", true}, {"availability", nullptr, "disabled", false}}},
      {"availability to strict with verified steering is inactive at the next recording",
       {{"availability", "verified", "disabled", false}, {"strict", "verified", "inactive", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const auto& step : c.steps) {
      if (step.mode) access(rt).setDNSFailureMode(step.mode);
      if (step.state) record(step.state);
      EXPECT_EQ(guardStatus().first, step.wantState);
      EXPECT_EQ(guard->IsEnabled(), step.wantUp);
    }
  }
}

TEST_F(DNSGuardTest, SparesTheTunnelAndFarwayInterfaces) {
  access(rt).setDNSFailureMode("strict");
  record("drift");
  EXPECT_EQ(guard->spared, (std::vector<std::string>{"tvn0", "kelvofarway"}));

  // An egress run under another name is spared by that name.
  ASSERT_TRUE(access(rt).allowEgressTunnel("fwy-lab1", "192.0.2.21:51820"));
  (void)access(rt).recordDNSVerification("unknown", "", {});
  EXPECT_EQ(guard->spared, (std::vector<std::string>{"tvn0", "fwy-lab1"}));
}

TEST_F(DNSGuardTest, FailuresAreReportedAsUnhealthyWithACleanText) {
  access(rt).setDNSFailureMode("strict");
  guard->enableError = "nft: Error:\n\tno such table";
  record("drift");
  EXPECT_EQ(guardStatus(), (std::pair<std::string, std::string>{"unhealthy",
                                                                 "apply DNS leak guard: nft: Error: no such table"}));

  guard->enableError.reset();
  record("drift");
  guard->disableError = "busy";
  record("verified");
  EXPECT_EQ(guardStatus(), (std::pair<std::string, std::string>{"unhealthy", "remove DNS leak guard: busy"}));

  // The engine stop removes it whether or not it says it is up, until a removal works.
  guard->up = false;
  access(rt).cleanupDNSLeakGuard();
  EXPECT_EQ(guardStatus(), (std::pair<std::string, std::string>{"unhealthy", "cleanup DNS leak guard: busy"}));
  guard->disableError.reset();
  const int before = guard->disables;
  access(rt).cleanupDNSLeakGuard();
  EXPECT_EQ(guard->disables, before + 1);
  EXPECT_EQ(guardStatus(), (std::pair<std::string, std::string>{"disabled", ""}));
}

TEST_F(DNSGuardTest, AnUnavailablePoolIsRecordedAsUnknownKeepingTheDetails) {
  auto applied = std::make_shared<api::ConfigResponse>();
  applied->DNSResolverPolicy = std::make_shared<api::DNSResolverPolicy>(api::DNSResolverPolicy{true, {"10.9.9.9"}});
  access(rt).setDNSFailureMode("strict");
  access(rt).applyDNSConfigWithForce(logger, *applied, false);  // no peer has that address: empty pool
  auto v = access(rt).recordDNSVerification("verified", "fine", {"detail-1"});
  EXPECT_EQ(v.State, "unknown");
  EXPECT_EQ(v.Details, std::vector<std::string>{"detail-1"});
  auto s = rt->Snapshot();
  EXPECT_EQ(s.DNSVerificationState, "unknown");
  EXPECT_TRUE(s.DNSVerificationReason.starts_with("no eligible filtering DNS resolver is available")) << s.DNSVerificationReason;
  EXPECT_EQ(s.DNSLeakGuardState, "protected") << "strict mode keeps the guard up while the pool is unavailable";
}

TEST(CleanReason, OneLineOfValidTextAtMost256Bytes) {
  std::string twoByte;
  for (int i = 0; i < 150; i++) twoByte += "\xC3\xA9";  // é, 300 bytes
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"line break and tab", "first line\n\tsecond", "first line second"},
      {"leading, trailing and repeated blanks", "  a   b  ", "a b"},
      {"C1 control", "a\xC2\x85" "b", "a b"},
      {"DEL", "a\x7f" "b", "a b"},
      {"invalid byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"truncated sequence", "a\xC3", "a\xEF\xBF\xBD"},
      {"300 bytes of two-byte characters", twoByte, twoByte.substr(0, 256)},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanReason(c.in), c.want) << c.name;
  std::string odd = "x" + twoByte;  // a cut at 256 would split a character
  std::string got = cleanReason(odd);
  EXPECT_EQ(got.size(), 255u);
  EXPECT_EQ(got, odd.substr(0, 255));
}

}  // namespace
}  // namespace torvane::daemon
