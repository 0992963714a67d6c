#include "internal/trust/policy.hpp"

#include <gtest/gtest.h>

namespace torvane::trust {
namespace {

using Action = TrustPlan::Action;

// The policy never reads the certificates, so plain texts stand for them.
api::WebProxyConfig section(std::string mode, std::string state, bool active, bool pending, std::string phase = "",
                            int64_t activeGen = 3, int64_t pendingGen = 4) {
  api::WebProxyConfig w;
  w.Enabled = true;
  w.ProxyURL = "http://proxy.example:3128";
  w.TLSInspectionMode = std::move(mode);
  w.TLSInspectionTrustState = std::move(state);
  w.TLSInspectionRotationPhase = std::move(phase);
  if (active) {
    w.TLSInspectionCA = "ACTIVE-PEM";
    w.TLSInspectionCAFingerprint = " sha256:aaaa ";
    w.TLSInspectionCAGeneration = activeGen;
  }
  if (pending) {
    w.TLSInspectionPendingCA = "PENDING-PEM";
    w.TLSInspectionPendingCAFingerprint = "sha256:bbbb ";
    w.TLSInspectionPendingCAGeneration = pendingGen;
  }
  return w;
}

const TLSInspectionTrust kActive{"ACTIVE-PEM", " sha256:aaaa ", 3, {}};
const TLSInspectionTrust kPending{"PENDING-PEM", "sha256:bbbb ", 4, {}};
const TLSInspectionTrust kBoth{"ACTIVE-PEM", " sha256:aaaa ", 3, {kPending}};

TEST(TrustPolicy, PlanOverModeStatePhaseAndRoots) {
  struct Case {
    const char* name;
    api::WebProxyConfig web;
    bool manager;
    TrustPlan want;
  };
  auto install = [](TLSInspectionTrust bundle, TrustSlot reported, TrustSlots slots, bool retire = false,
                    std::string retiring = "") {
    TrustPlan p;
    p.action = Action::Install;
    p.bundle = std::move(bundle);
    p.reported = std::move(reported);
    p.slots = std::move(slots);
    p.retire = retire;
    p.retiringFingerprint = std::move(retiring);
    return p;
  };
  auto report = [](std::string state, std::string reason, TrustSlot reported = {}) {
    TrustPlan p;
    p.action = Action::Report;
    p.state = std::move(state);
    p.reason = std::move(reason);
    p.reported = std::move(reported);
    return p;
  };
  TrustPlan clearRevoked;
  clearRevoked.action = Action::Clear;
  clearRevoked.reason = "trust revoked";
  TrustPlan clearUnconfigured = clearRevoked;
  clearUnconfigured.reason = "trust unconfigured";

  const std::vector<Case> cases = {
      {"nothing published", section("", "", false, false), true, {}},
      {"off with nothing published", section("off", "", false, false), true, {}},
      {"first root still pending", section("off", "pending", false, true), true,
       install(kPending, {"sha256:bbbb", 4}, {{"sha256:bbbb", 4}, {}})},
      {"rotation reports the newer root", section("selective", "active", true, true), true,
       install(kBoth, {"sha256:bbbb", 4}, {{"sha256:aaaa", 3}, {"sha256:bbbb", 4}})},
      {"active root alone", section("all_except_list", "active", true, false), true,
       install(kActive, {" sha256:aaaa ", 3}, {{"sha256:aaaa", 3}, {}})},
      {"retiring without a generation removes nothing", section("selective", "active", true, true, "retiring", 3, 0),
       true, install(kActive, {" sha256:aaaa ", 3}, {{"sha256:aaaa", 3}, {}})},
      {"retiring removes the old root", section("selective", "active", true, true, "retiring", 5, 4), true,
       install({"ACTIVE-PEM", " sha256:aaaa ", 5, {}}, {" sha256:aaaa ", 5}, {{"sha256:aaaa", 5}, {}}, true,
               "sha256:bbbb")},
      {"inspection before the trust is active", section("selective", "pending", true, false), true,
       report("error", "TLS inspection cannot steer before trust state is active", {" sha256:aaaa ", 3})},
      {"unknown mode", section("everything", "active", true, false), true,
       report("error", "unsupported TLS inspection mode")},
      {"no trust manager", section("selective", "active", true, false), false,
       report("unsupported", "managed trust installation is unavailable", {" sha256:aaaa ", 3})},
      {"revoked", section("off", "revoked", true, false), true, clearRevoked},
      {"unconfigured", section("", "unconfigured", false, false), true, clearUnconfigured},
      {"revoked without a trust manager", section("off", "revoked", true, false), false,
       report("error", "managed trust cleanup is unavailable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustPlan got = planTLSInspection(&c.web, c.manager);
    EXPECT_EQ(static_cast<int>(got.action), static_cast<int>(c.want.action));
    EXPECT_EQ(got.state, c.want.state);
    EXPECT_EQ(got.reason, c.want.reason);
    EXPECT_EQ(got.reported, c.want.reported);
    EXPECT_EQ(got.bundle, c.want.bundle);
    EXPECT_EQ(got.slots, c.want.slots);
    EXPECT_EQ(got.retire, c.want.retire);
    EXPECT_EQ(got.retiringFingerprint, c.want.retiringFingerprint);
  }
  EXPECT_EQ(static_cast<int>(planTLSInspection(nullptr, true).action), static_cast<int>(Action::Nothing));
}

TEST(TrustPolicy, DesiredBundleForTheWebProxy) {
  struct Case {
    const char* name;
    api::WebProxyConfig web;
    TLSInspectionTrust want;
  };
  const std::vector<Case> cases = {
      {"inspection on, active", section("selective", "active", true, false), kActive},
      {"inspection on, nothing recorded", section("selective", "", true, false), kActive},
      {"inspection on, pending", section("selective", "pending", true, true), {}},
      {"inspection off, pending root", section("off", "pending", false, true), kPending},
      {"inspection off, active root with state empty", section("", "", true, false), kActive},
      {"inspection off, nothing", section("", "", false, false), {}},
      {"revoked", section("selective", "revoked", true, false), {}},
      {"unconfigured", section("off", "unconfigured", true, false), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desiredWebProxyTrust(&c.web), c.want);
  }
  EXPECT_EQ(desiredWebProxyTrust(nullptr), TLSInspectionTrust{});
}

TEST(TrustPolicy, ProxyMaySteer) {
  struct Case {
    const char* name;
    api::WebProxyConfig web;
    std::string state;
    std::string fingerprint;
    bool manager;
    bool want;
  };
  api::WebProxyConfig disabled = section("selective", "active", true, false);
  disabled.Enabled = false;
  const std::vector<Case> cases = {
      {"inspection off", section("off", "", false, false), "error", "", false, true},
      {"proxy disabled", disabled, "error", "", false, true},
      {"active with fingerprint", section("selective", "active", true, false), "active", "sha256:aaaa", true, true},
      {"nothing recorded, manager", section("selective", "active", true, false), "", "", true, true},
      {"nothing recorded, no manager", section("selective", "active", true, false), "", "", false, false},
      {"installing", section("selective", "active", true, false), "installing", "sha256:aaaa", true, false},
      {"error", section("selective", "pending", true, false), "error", "sha256:aaaa", true, false},
      {"disabled", section("selective", "active", true, false), "disabled", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tlsInspectionReady(&c.web, c.state, c.fingerprint, c.manager), c.want);
  }
  EXPECT_TRUE(tlsInspectionReady(nullptr, "error", "", false));
}

}  // namespace
}  // namespace torvane::trust
