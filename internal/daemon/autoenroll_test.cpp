// Unattended enrolment against the development control plane on loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/auth/exchanges.hpp"
#include "internal/base/json.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/daemon/pipe_fixture.hpp"
#include "internal/daemon/test_support.hpp"
#include "internal/security/transport.hpp"
#include "internal/wg/keys.hpp"
#include "tools/devcp/devcp.hpp"

namespace torvane::daemon {
namespace {

using testing::access;
using testing::RuntimeFixture;

// Passes lines to the test's memory and runs an action when a line contains a marker: a way
// to act at an exact step of the code under test.
class TriggerWriter final : public log::Writer {
 public:
  TriggerWriter(std::shared_ptr<log::MemoryWriter> mem, std::string marker, std::function<void()> action)
      : mem_(std::move(mem)), marker_(std::move(marker)), action_(std::move(action)) {}
  Status write(std::string_view line) override {
    if (line.find(marker_) != std::string_view::npos) action_();
    return mem_->write(line);
  }

 private:
  std::shared_ptr<log::MemoryWriter> mem_;
  std::string marker_;
  std::function<void()> action_;
};

class AutoEnrollTest : public testing::DevcpFixture {
 protected:
  config::Config cfg;
  std::shared_ptr<Runtime> rt;
  Context bg = Context::background();
  struct Announced {
    std::string tenant, agent, token;
  };
  std::vector<Announced> announced;

  void SetUp() override {
    DevcpFixture::SetUp();
    devcp::Options o;
    o.enrollmentTokens = {"enroll-ok"};
    o.oidcTokens = {"oidc-ok"};
    startDevcp(o);
    auto loaded = config::Load(cfgPath);
    ASSERT_TRUE(loaded) << loaded.error().message();
    cfg = *loaded;
    useRuntime(logger);
  }

  void useRuntime(log::LoggerPtr lg) {
    rt = NewRuntime(cfgPath, std::move(lg), tamper, services(), clock);
    rt->SetAuthCompleteHook([this](const std::string& t, const std::string& a, TokenFunc fn) {
      announced.push_back({t, a, fn()});
    });
  }

  json::Json bodyOf(const std::string& path, size_t i = 0) {
    auto seen = server->requestsTo(path);
    EXPECT_GT(seen.size(), i);
    if (seen.size() <= i) return json::Json::object();
    auto j = json::parse(seen[i].body);
    EXPECT_TRUE(j.has_value());
    return j ? *j : json::Json::object();
  }
};

TEST_F(AutoEnrollTest, EnrolmentTokenGivesIdentityKeysAndStoredState) {
  {
    testing::RuntimeTestAccess::Locked r(*rt);
    r.status.LastError = "login_required";
  }
  cfg.Auth.EnrollmentToken = "enroll-ok";
  auto st = access(rt).tryUnattendedEnrollment(bg, cfg);
  ASSERT_TRUE(st) << st.error().message();

  auto exchange = bodyOf("/v1/agent/auth/token");
  EXPECT_EQ(exchange["token"], "enroll-ok");
  EXPECT_EQ(exchange["hostname"], "test-host");
  EXPECT_EQ(exchange["platform"], "windows/amd64");

  auto reg = bodyOf("/v1/agent/register");
  EXPECT_EQ(reg["hostname"], "test-host");
  EXPECT_EQ(reg["platform"], "windows/amd64");
  EXPECT_EQ(reg["version"], buildinfo::Version);
  EXPECT_EQ(reg["agent_id"], st->AgentID);
  EXPECT_EQ(reg["public_wg_key"], st->WGPublicKey);
  EXPECT_EQ(server->requestCount("/v1/agent/auth/oidc"), 0u);

  EXPECT_FALSE(st->AgentID.empty());
  EXPECT_EQ(st->TenantID, "tenant-dev");
  EXPECT_FALSE(st->AccessToken.empty());
  EXPECT_FALSE(st->AccessTokenExpiresAt.empty());
  EXPECT_EQ(st->AccessTokenIssuedAt, "");
  EXPECT_EQ(st->RefreshToken, "");
  EXPECT_EQ(wg::PrivateKeyPublicKey(st->WGPrivateKey).value(), st->WGPublicKey);
  EXPECT_EQ(st->PolicyVersion, "v1");
  EXPECT_EQ(st->TunnelCIDR.substr(0, 7), "100.64.");
  EXPECT_FALSE(st->TunnelIPv6.empty());
  EXPECT_FALSE(st->TunnelIPv6CIDR.empty());
  EXPECT_FALSE(st->Ephemeral);
  EXPECT_EQ(st->EnrollmentMethod, "token");
  EXPECT_EQ(st->OrgName, "");

  auto snap = rt->Snapshot();
  EXPECT_EQ(snap.PolicyVersion, "v1");
  EXPECT_EQ(snap.TunnelIP, extractIP(st->TunnelCIDR));
  EXPECT_EQ(snap.LastError, "");
  EXPECT_TRUE(rt->AuthOK());
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].tenant, "tenant-dev");
  EXPECT_EQ(announced[0].agent, st->AgentID);
  EXPECT_EQ(announced[0].token, st->AccessToken);
  EXPECT_TRUE(lines->contains("agent auto-enrolled via token"));

  // Enrolled: another attempt makes no request whatever tokens are configured.
  server->clearRequests();
  cfg.Auth.OIDCToken = "oidc-ok";
  auto again = access(rt).tryUnattendedEnrollment(bg, cfg);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->AgentID, st->AgentID);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(AutoEnrollTest, EnrolmentTokenFromTheEnvironmentWhenTheConfigurationHasNone) {
  env["TORVANE_ENROLLMENT_TOKEN"] = "  enroll-ok\n";
  auto st = access(rt).tryUnattendedEnrollment(bg, cfg);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->EnrollmentMethod, "token");
  EXPECT_EQ(bodyOf("/v1/agent/auth/token")["token"], "enroll-ok");
}

TEST_F(AutoEnrollTest, OIDCIsTriedWhenTheEnrolmentTokenFails) {
  cfg.Auth.EnrollmentToken = "enroll-expired";
  cfg.Auth.OIDCToken = "oidc-ok";
  env["TORVANE_TENANT_ID"] = "tenant-dev";
  auto st = access(rt).tryUnattendedEnrollment(bg, cfg);
  ASSERT_TRUE(st.has_value());
  for (const char* line : {"attempting auto-enrollment via enrollment token", "enrollment token auto-enroll failed",
                           "token auth: ", "attempting auto-enrollment via OIDC workload identity"}) {
    EXPECT_TRUE(lines->contains(line)) << line;
  }
  EXPECT_EQ(st->EnrollmentMethod, "oidc");
  auto oidc = bodyOf("/v1/agent/auth/oidc");
  EXPECT_EQ(oidc["token"], "oidc-ok");
  EXPECT_EQ(oidc["tenant_id"], "tenant-dev");
  EXPECT_EQ(oidc["hostname"], "test-host");
  EXPECT_EQ(oidc["platform"], "windows/amd64");
  EXPECT_TRUE(lines->contains("agent auto-enrolled via oidc"));
}

TEST_F(AutoEnrollTest, BothFailingLeavesTheStateWithoutIdentity) {
  cfg.Auth.EnrollmentToken = "nope";
  cfg.Auth.OIDCToken = "oidc-ok";  // no tenant: fails before any request
  auto st = access(rt).tryUnattendedEnrollment(bg, cfg);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->AgentID, "");
  EXPECT_TRUE(lines->contains("OIDC auto-enroll failed"));
  EXPECT_TRUE(lines->contains("TORVANE_TENANT_ID is required for OIDC enrollment"));
  EXPECT_EQ(server->requestCount("/v1/agent/auth/oidc"), 0u);
  EXPECT_TRUE(announced.empty());
}

// A state that cannot be read back after a successful enrolment ends the attempt with the
// source named, rather than falling through to the next token.
TEST_F(AutoEnrollTest, AnUnreadableStateAfterEnrolmentNamesTheSource) {
  struct Case {
    const char* name;
    bool oidc;
    const char* want;
  };
  for (const Case& c : {Case{"token", false, "reload state after token enrollment: "},
                        Case{"oidc", true, "reload state after OIDC enrollment: "}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files::removeAll(stateDir).has_value());
    cfg.Auth.EnrollmentToken = c.oidc ? "" : "enroll-ok";
    cfg.Auth.OIDCToken = c.oidc ? "oidc-ok" : "";
    env["TORVANE_TENANT_ID"] = "tenant-dev";
    // The announcement comes after the write: spoil the stored file there, so that the
    // reload that follows reads a file it cannot parse.
    rt->SetAuthCompleteHook([this](const std::string&, const std::string& agent, TokenFunc) {
      const std::string path = files::joinPath(state::accountDir(stateDir, agent), "state.json");
      EXPECT_TRUE(files::writeAtomic(path, "{not json").has_value());
    });
    auto st = access(rt).tryUnattendedEnrollment(bg, cfg);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
  }
}

TEST_F(AutoEnrollTest, EmptyRegistrationFieldsKeepTheExchangesValues) {
  server->setOverride("POST", "/v1/agent/register", {200, R"({"tunnel_cidr":"100.64.9.9/32"})"});
  server->setOverride("POST", "/v1/agent/auth/token",
                      {200, R"({"status":"ok","agent_id":"agent-x","tenant_id":"tenant-x","auth_token":"tok-x"})"});
  ASSERT_TRUE(access(rt).tokenAutoEnroll(bg, cfg, "anything").has_value());
  auto st = state::LoadState(stateDir);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->AgentID, "agent-x");
  EXPECT_EQ(st->TenantID, "tenant-x");
  EXPECT_EQ(st->AccessToken, "tok-x");
  EXPECT_EQ(st->AccessTokenExpiresAt, "");  // absent from the answer
  EXPECT_EQ(st->PolicyVersion, "0");
  EXPECT_EQ(rt->Snapshot().TunnelIP, "100.64.9.9");
  auto reg = server->requestsTo("/v1/agent/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].header("authorization"), "Bearer tok-x");
}

TEST_F(AutoEnrollTest, FailuresCarryTheirStep) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string prefix;
  };
  const Case cases[] = {
      {"pins required but none", [&] { cfg.Security.TLSPins.clear(); }, "tls pins: "},
      {"exchange refused", [] {}, "token auth: invalid or expired token"},
      {"registration refused",
       [&] {
         server->setOverride("POST", "/v1/agent/register", {500, devcp::htmlErrorPage(500), "text/html"});
       },
       "register agent: server returned 500: "},
      {"state folder unusable",
       [&] {
         ASSERT_TRUE(files::writeAtomic(tmp.file("not-a-folder"), "x").has_value());
         cfg.StateDir = tmp.file("not-a-folder");
       },
       "persist state: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config saved = cfg;
    server->clearOverrides();
    c.arrange();
    const std::string token = std::string(c.name) == "exchange refused" ? "wrong" : "enroll-ok";
    auto st = access(rt).tokenAutoEnroll(bg, cfg, token);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << st.error().message();
    cfg = saved;
  }
  EXPECT_TRUE(announced.empty());
  EXPECT_FALSE(rt->AuthOK());
}

TEST_F(AutoEnrollTest, AnEndedContextStopsBeforeTheKey) {
  auto [ctx, cancel] = withCancel(bg);
  cancel();
  auto st = access(rt).completeAutoEnroll(ctx, cfg, "agent-1", "tenant-1", false, "tok", "", "token");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().sameAs(ErrCanceled));
  EXPECT_EQ(server->requestCount("/v1/agent/register"), 0u);
}

TEST_F(AutoEnrollTest, AContextEndingAfterRegistrationStoresNothing) {
  auto [ctx, cancel] = withCancel(bg);
  useRuntime(std::make_shared<log::Logger>(
      log::kDebug, std::make_shared<TriggerWriter>(lines, "agent auto-enrolled via", [cancel = cancel] { cancel(); })));
  auto st = access(rt).tokenAutoEnroll(ctx, cfg, "enroll-ok");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().sameAs(ErrCanceled));
  EXPECT_EQ(server->requestCount("/v1/agent/register"), 1u);
  auto stored = state::LoadState(stateDir);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->AgentID, "");
  EXPECT_TRUE(announced.empty());
}

TEST_F(AutoEnrollTest, AContextEndingDuringTheWriteKeepsTheStateButAnnouncesNothing) {
  auto [ctx, cancel] = withCancel(bg);
  // End the context while the state package replaces its files, then let the write go on.
  ScopedOverride<std::error_code(const std::string&, const std::string&)> during{
      state::renameHook, [cancel = cancel](const std::string& from, const std::string& to) {
        cancel();
        std::error_code ec;
        std::filesystem::rename(from, to, ec);
        return ec;
      }};
  auto st = access(rt).tokenAutoEnroll(ctx, cfg, "enroll-ok");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().sameAs(ErrCanceled));
  auto stored = state::LoadState(stateDir);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->AgentID.empty());  // the identity remains for the next attempt
  EXPECT_TRUE(announced.empty());
  EXPECT_FALSE(rt->AuthOK());
  EXPECT_EQ(rt->Snapshot().PolicyVersion, "");
}

}  // namespace
}  // namespace torvane::daemon
