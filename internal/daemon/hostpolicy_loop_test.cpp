// The host policy services' part of the heartbeat: the DNS and trust fields of the request
// and the posture verdict of the answer.
#include <gtest/gtest.h>

#include <tuple>

#include "internal/daemon/test_support.hpp"

namespace torvane::daemon {
namespace {

using testing::access;

class HostPolicyLoopTest : public testing::RuntimeFixture {
 protected:
  std::shared_ptr<Runtime> rt;
  void SetUp() override {
    RuntimeFixture::SetUp();
    writeConfig();
    rt = newRuntime();
    auto l = access(rt).locked();
    l.engineRunning = true;
  }
};

api::PostureViolation violation(const std::string& check) { return {check, check + " failed", "high", "on", "off"}; }

TEST_F(HostPolicyLoopTest, EachVerdictOfTheAnswer) {
  struct Case {
    const char* name;
    api::HeartbeatResponse answer;
    bool wantApplied;
    bool wantDenied;
    std::string wantReason;  // of the access-denial record; "" for none
    std::string wantError;
    bool wantCompliant;
    bool wantStop;
  };
  auto answer = [](bool compliant, std::string action, std::vector<api::PostureViolation> v,
                   std::optional<bool> enabled = std::nullopt) {
    api::HeartbeatResponse r;
    r.PostureCompliant = compliant;
    r.PostureAction = std::move(action);
    r.PostureViolations = std::move(v);
    r.PosturePolicyEnabled = enabled;
    return r;
  };
  const Case cases[] = {
      {"no posture fields: a warning without failures", {}, true, false, "", "", false, false},
      {"compliant", answer(true, "", {}, true), true, false, "", "", true, false},
      {"warn", answer(false, "warn", {violation("firewall")}), true, false, "posture_warning", "", false, false},
      {"unknown word without a block standing clears", answer(false, "notify", {violation("firewall")}), true, false,
       "", "", false, false},
      {"block", answer(false, "block", {violation("antivirus")}), true, true, "posture_violation",
       "posture_violation", false, true},
      {"block in capitals with spaces", answer(false, " BLOCK ", {}), true, true, "posture_violation",
       "posture_violation", false, true},
      {"a heartbeat's quarantine is not acted on", answer(false, "Quarantine", {}), true, false, "", "", false,
       false},
      {"block without a posture policy still blocks", answer(false, "block", {violation("antivirus")}, false), true,
       true, "posture_violation", "posture_violation", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt = newRuntime();
    {
      auto l = access(rt).locked();
      l.engineRunning = true;
      l.status.LastError = "posture_violation";
    }
    const size_t stopsBefore = calls->count("engine.stop");
    access(rt).handlePostureEnforcement(c.answer);
    auto l = access(rt).locked();
    EXPECT_EQ(l.postureVerdictApplied, c.wantApplied);
    EXPECT_EQ(l.posture.AccessDenied, c.wantDenied);
    EXPECT_EQ(l.posture.AccessDenial ? l.posture.AccessDenial->Reason : "", c.wantReason);
    if (c.wantApplied) {
      EXPECT_EQ(l.status.LastError, c.wantError);
      EXPECT_EQ(l.posture.PostureCompliant, c.wantCompliant);
    }
    EXPECT_EQ(l.posture.PosturePolicyEnabled, c.answer.PosturePolicyEnabled);
    EXPECT_EQ(calls->count("engine.stop") - stopsBefore, c.wantStop ? 1u : 0u);
  }
}

TEST_F(HostPolicyLoopTest, AHeartbeatBlockRecordsWhatADeniedAdmissionRecords) {
  api::HeartbeatResponse blocked;
  blocked.PostureAction = "block";
  blocked.PostureViolations = {violation("antivirus"), violation("os_version")};
  access(rt).handlePostureEnforcement(blocked);

  auto admitted = newRuntime();
  api::ConfigResponse cfg;
  cfg.AdmissionDenied = true;
  cfg.Admission = std::make_shared<api::PostureEvaluationResult>();
  cfg.Admission->Action = "block";
  cfg.Admission->Violations = blocked.PostureViolations;
  ASSERT_TRUE(access(admitted).applyConfigAdmission(&cfg));

  auto a = access(rt).locked();
  auto b = access(admitted).locked();
  EXPECT_TRUE(a.postureVerdictApplied);
  EXPECT_EQ(a.postureVerdictApplied, b.postureVerdictApplied);
  EXPECT_EQ(a.posture.AccessDenied, b.posture.AccessDenied);
  EXPECT_EQ(a.status.LastError, b.status.LastError);
  EXPECT_EQ(a.posture.PostureCompliant, b.posture.PostureCompliant);
  ASSERT_TRUE(a.posture.AccessDenial && b.posture.AccessDenial);
  EXPECT_EQ(a.posture.AccessDenial->Reason, b.posture.AccessDenial->Reason);
  EXPECT_EQ(a.posture.AccessDenial->Title, b.posture.AccessDenial->Title);
  EXPECT_EQ(a.posture.AccessDenial->FailedCount, 2);
  ASSERT_EQ(a.posture.AccessDenial->FailedChecks.size(), b.posture.AccessDenial->FailedChecks.size());
  for (size_t i = 0; i < a.posture.AccessDenial->FailedChecks.size(); i++) {
    const auto& x = a.posture.AccessDenial->FailedChecks[i];
    const auto& y = b.posture.AccessDenial->FailedChecks[i];
    EXPECT_EQ(std::tie(x.Type, x.Passed, x.Value, x.Details, x.Severity),
              std::tie(y.Type, y.Passed, y.Value, y.Details, y.Severity));
  }
}

TEST_F(HostPolicyLoopTest, DNSFieldsOfTheHeartbeat) {
  struct Case {
    const char* name;
    const char* mode;  // nullptr: never set
    const char* state;
    const char* guardState;
    const char* guardError;
    std::string wantMode;
    std::optional<bool> wantActive;
    std::string wantError;
  };
  const Case cases[] = {
      {"never applied", nullptr, "verified", "", "", "availability", std::nullopt, ""},
      {"availability mode", "availability", "drift", "unhealthy", "x", "availability", std::nullopt, ""},
      {"strict and verified", " Strict ", "verified", "unhealthy", "x", "strict", std::nullopt, ""},
      {"strict, drift, protected", "strict", "drift", "protected", "", "strict", true, ""},
      {"strict, unknown, guard failed", "strict", "unknown", "unhealthy", "nft:\tpermission denied\n", "strict",
       false, "nft: permission denied"},
      {"strict, drift, no error", "strict", "drift", "disabled", "", "strict", false,
       "strict DNS leak guard is not protected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt = newRuntime();
    if (c.mode) access(rt).setDNSFailureMode(c.mode);
    {
      auto l = access(rt).locked();
      l.dnsVerification.State = c.state;
      l.dnsVerification.Reason = "checked\tagainst 127.0.0.1";
      l.dnsLeakGuardState = c.guardState;
      l.dnsLeakGuardError = c.guardError;
    }
    const auto req = access(rt).hostPolicyHeartbeat();
    EXPECT_EQ(req.DNSFailureMode, c.wantMode);
    EXPECT_EQ(req.DNSResolverState, c.state);
    EXPECT_EQ(req.DNSResolverReason, "checked against 127.0.0.1");
    EXPECT_EQ(req.DNSStrictGuardActive, c.wantActive);
    EXPECT_EQ(req.DNSStrictGuardApplyError, c.wantError);
  }
}

TEST_F(HostPolicyLoopTest, ARepeatedVerdictIsLoggedOnce) {
  api::HeartbeatResponse warn;
  warn.PostureAction = "warn";
  warn.PostureViolations = {violation("firewall")};
  auto count = [&] {
    size_t n = 0;
    for (const auto& l : lines->lines()) n += l.find("posture verdict from control plane") != std::string::npos;
    return n;
  };
  access(rt).handlePostureEnforcement(warn);
  access(rt).handlePostureEnforcement(warn);
  EXPECT_EQ(count(), 1u);
  warn.PostureViolations.push_back(violation("antivirus"));
  access(rt).handlePostureEnforcement(warn);
  EXPECT_EQ(count(), 2u);
}

TEST_F(HostPolicyLoopTest, AStandingBlockOutlivesAnActionTheAgentDoesNotKnow) {
  auto count = [&](std::string_view text) {
    size_t n = 0;
    for (const auto& l : lines->lines()) n += l.find(text) != std::string::npos;
    return n;
  };
  for (const std::string word : {"quarantine", " Isolate ", "QUARANTINE"}) {
    SCOPED_TRACE(word);
    rt = newRuntime();
    access(rt).locked().engineRunning = true;
    const size_t warnedBefore = count("posture verdict action not understood");
    api::HeartbeatResponse blocked;
    blocked.PostureAction = "block";
    blocked.PostureViolations = {violation("antivirus")};
    access(rt).handlePostureEnforcement(blocked);

    api::HeartbeatResponse unknown = blocked;
    unknown.PostureAction = word;
    access(rt).handlePostureEnforcement(unknown);
    access(rt).handlePostureEnforcement(unknown);
    {
      auto l = access(rt).locked();
      EXPECT_TRUE(l.posture.AccessDenied);
      ASSERT_TRUE(l.posture.AccessDenial);
      EXPECT_EQ(l.posture.AccessDenial->Reason, "posture_violation");
      EXPECT_EQ(l.status.LastError, "posture_violation");
    }
    EXPECT_EQ(count("posture verdict action not understood") - warnedBefore, 1u) << "warned once for the same word";

    api::HeartbeatResponse compliant;
    compliant.PostureCompliant = true;
    access(rt).handlePostureEnforcement(compliant);
    auto l = access(rt).locked();
    EXPECT_FALSE(l.posture.AccessDenied) << "an empty action on a compliant answer clears";
    EXPECT_FALSE(l.posture.AccessDenial);
    EXPECT_EQ(l.status.LastError, "");
    EXPECT_TRUE(l.posture.PostureCompliant);
  }
}

TEST_F(HostPolicyLoopTest, DenialRecordCountsAndAdvisesFromTheLastSnapshot) {
  auto check = [](std::string type, bool passed, std::string remediation = "") {
    CheckResult c;
    c.Type = std::move(type);
    c.Passed = passed;
    c.Remediation = remediation;
    c.RemediationURL = remediation.empty() ? "" : "https://help.example/" + c.Type;
    c.Severity = remediation.empty() ? "" : "critical";
    return c;
  };
  struct Case {
    const char* name;
    std::shared_ptr<PostureSnapshot> snap;
    std::vector<api::PostureViolation> violations;
    std::string wantDescription;
  };
  auto five = std::make_shared<PostureSnapshot>();
  five->CollectedAt = TimePoint{} + std::chrono::seconds(1'800'000'000) + std::chrono::milliseconds(250);
  five->Checks = {check("disk_encryption", true), check("firewall", true), check("screen_lock", true),
                  check("os_version", true), check("antivirus", false, "Install the agent")};
  const Case cases[] = {
      {"three of five", five, {violation("firewall"), violation("antivirus"), violation("usb")},
       "3 of 5 security checks failed"},
      {"three, no snapshot", nullptr, {violation("firewall"), violation("antivirus"), violation("usb")},
       "3 of 3 security checks failed"},
      {"one, no snapshot", nullptr, {violation("antivirus")}, "1 security check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(posture->mu);
      posture->last = c.snap;
    }
    api::HeartbeatResponse blocked;
    blocked.PostureAction = "block";
    blocked.PostureViolations = c.violations;
    for (auto& v : blocked.PostureViolations) v.Severity = "";
    access(rt).handlePostureEnforcement(blocked);
    auto l = access(rt).locked();
    ASSERT_TRUE(l.posture.AccessDenial);
    const auto& d = *l.posture.AccessDenial;
    EXPECT_EQ(d.Description, c.wantDescription);
    EXPECT_TRUE(d.CanSelfRemediate);
    EXPECT_EQ(d.FailedCount, static_cast<int64_t>(c.violations.size()));
    if (c.snap) {
      EXPECT_EQ(d.EvaluatedAt, "2027-01-15T08:00:00Z");
      ASSERT_EQ(d.FailedChecks.size(), 3u);
      EXPECT_EQ(d.FailedChecks[0].Remediation, "") << "the local firewall check passed";
      EXPECT_EQ(d.FailedChecks[1].Remediation, "Install the agent");
      EXPECT_EQ(d.FailedChecks[1].RemediationURL, "https://help.example/antivirus");
      EXPECT_EQ(d.FailedChecks[1].Severity, "critical");
      EXPECT_EQ(d.FailedChecks[2].Remediation, "Contact your IT administrator for assistance.");
      EXPECT_EQ(d.FailedChecks[2].Severity, "info");
    } else {
      for (const auto& f : d.FailedChecks) {
        EXPECT_EQ(f.Remediation, posture::remediationFor(f.Type, posture::kPlatform).Message)
            << f.Type << ": the table's row for this machine";
      }
    }
  }
}

TEST_F(HostPolicyLoopTest, StopOnlyARunningEngine) {
  EXPECT_TRUE(access(rt).stopEngineIfRunning());
  EXPECT_EQ(calls->count("engine.stop"), 1u);
  access(rt).locked().engineRunning = false;
  EXPECT_FALSE(access(rt).stopEngineIfRunning());
  EXPECT_EQ(calls->count("engine.stop"), 1u);
}

}  // namespace
}  // namespace torvane::daemon
