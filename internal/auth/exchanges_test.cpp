#include "internal/auth/exchanges.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/security/transport.hpp"
#include "tools/devcp/devcp.hpp"

namespace torvane::auth {
namespace {

using testing::eventually;

class ExchangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devcp::Options o;
    o.autoApproveDevice = false;
    auto s = devcp::Server::Start(o);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    roots_.emplace(security::rootCAsPEMHook, [pem = server_->chain().rootPEM] { return pem; });
    auto c = security::NewPinnedHTTPClient({server_->chain().intermediatePin}, true, std::chrono::seconds(10), nullptr);
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
    base_ = server_->url();
  }

  std::unique_ptr<devcp::Server> server_;
  std::optional<ScopedOverride<std::string()>> roots_;
  security::HTTPClient client_;
  std::string base_;
  Context ctx_ = Context::background();
};

TEST_F(ExchangesTest, DeviceInitSendsABodyOnlyForAKnownAgent) {
  const DeviceAuthInitRequest empty;
  for (const DeviceAuthInitRequest* req : {static_cast<const DeviceAuthInitRequest*>(nullptr), &empty}) {
    server_->clearRequests();
    auto r = InitiateDeviceAuth(base_, client_, req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ExpiresIn, 600);
    EXPECT_EQ(r->PollIntervalSec, 1);
    EXPECT_EQ(r->UserCodeURL, base_ + "/device");
    EXPECT_FALSE(r->DeviceCode.empty());
    auto seen = server_->requestsTo("/v1/agent/auth/device");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "");
    EXPECT_FALSE(seen[0].hasHeader("content-type"));
    EXPECT_FALSE(seen[0].hasHeader("authorization"));
    EXPECT_FALSE(seen[0].hasHeader("user-agent"));
  }
  DeviceAuthInitRequest again{"agent-7"};
  ASSERT_TRUE(InitiateDeviceAuth(base_, client_, &again));
  auto seen = server_->requestsTo("/v1/agent/auth/device");
  EXPECT_EQ(seen.back().body, R"({"agent_id":"agent-7"})");
  EXPECT_EQ(seen.back().header("content-type"), "application/json");

  server_->setOverride("POST", "/v1/agent/auth/device", {502, devcp::htmlErrorPage(502), "text/html"});
  auto bad = InitiateDeviceAuth(base_, client_, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "server returned 502: " + devcp::htmlErrorPage(502));
}

TEST_F(ExchangesTest, PollWaitsForApprovalOnTheTicker) {
  auto init = InitiateDeviceAuth(base_, client_, nullptr);
  ASSERT_TRUE(init);
  FakeClock clock;
  auto [ctx, cancel] = withCancel(ctx_);
  Result<DeviceAuthPollResponse> result = fail("not run");
  std::atomic<bool> ended{false};
  std::thread poller([&, ctx = ctx] {
    result = PollDeviceAuth(ctx, base_, init->DeviceToken, Duration::zero(), client_, clock);
    ended = true;
  });
  // Whatever fails below, the poller ends before the test does.
  CancelGuard stopPoller([&, cancel = cancel] {
    cancel();
    if (poller.joinable()) poller.join();
  });

  clock.blockUntilPending(1);
  EXPECT_EQ(server_->requestCount("/v1/agent/auth/device/poll"), 0u);  // not at once
  clock.advance(std::chrono::seconds(2));                              // 0 means every 2 s
  // devcp lists a request once its answer is decided, so this one was answered "pending"
  // before the approval below.
  ASSERT_TRUE(eventually([&] { return server_->requestCount("/v1/agent/auth/device/poll") >= 1; }));
  auto seen = server_->requestsTo("/v1/agent/auth/device/poll");
  ASSERT_EQ(seen.size(), 1u);  // pending
  EXPECT_EQ(seen[0].body, R"({"device_token":")" + init->DeviceToken + R"("})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");

  ASSERT_TRUE(server_->approveDevice(init->DeviceCode));
  ASSERT_TRUE(eventually([&] {
    if (ended) return true;
    clock.advance(std::chrono::seconds(2));
    return false;
  })) << "the poller never ended";
  poller.join();
  EXPECT_EQ(server_->requestCount("/v1/agent/auth/device/poll"), 2u);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Status, "authorized");
  EXPECT_FALSE(result->AuthToken.empty());
  EXPECT_FALSE(result->RefreshToken.empty());
  EXPECT_EQ(result->TenantID, "tenant-dev");
}

TEST_F(ExchangesTest, PollIgnoresOtherSpellingsAndEndsWithTheContext) {
  server_->setOverride("POST", "/v1/agent/auth/device/poll",
                       {200, R"({"status":"Authorized","auth_token":"t"})", "application/json"});
  FakeClock clock;
  auto [ctx, cancel] = withCancel(ctx_);
  Result<DeviceAuthPollResponse> result = fail("not run");
  std::thread poller([&, ctx = ctx] { result = PollDeviceAuth(ctx, base_, "dt", std::chrono::seconds(5), client_, clock); });
  for (size_t polls = 1; polls <= 3; ++polls) {
    clock.blockUntilPending(1);
    clock.advance(std::chrono::seconds(5));
    EXPECT_TRUE(eventually([&] { return server_->requestCount("/v1/agent/auth/device/poll") >= polls; })) << polls;
  }
  cancel();
  poller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().sameAs(ErrCanceled));
  EXPECT_EQ(server_->requestCount("/v1/agent/auth/device/poll"), 3u);
}

TEST_F(ExchangesTest, RefreshGivesNewTokensOrKeepsTheStatusInTheError) {
  auto refreshed = RefreshDeviceAuth(base_, server_->issueRefreshToken(), client_);
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_FALSE(refreshed->AuthToken.empty());
  EXPECT_FALSE(refreshed->RefreshToken.empty());
  EXPECT_FALSE(refreshed->ExpiresAt.empty());

  auto bad = RefreshDeviceAuth(base_, "rt-unknown", client_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(server returned 401: {"error":"invalid_grant"})");
  EXPECT_EQ(bad.error().httpStatus(), 401);
  EXPECT_TRUE(errors::is(bad.error(), ErrInvalidGrant));
}

TEST_F(ExchangesTest, RefreshRefusalsCarryStatusAndDecodedGrantCode) {
  struct Case {
    int status;
    std::string body;
    bool invalidGrant;
  };
  const Case cases[] = {
      {401, R"({"error":"invalid_grant"})", true},
      {500, R"({"error":"invalid_grant","error_description":"token reused"})", true},
      {400, R"({"error":"Invalid_Refresh_Token"})", true},
      {400, R"({"error":"invalid refresh token"})", true},
      {429, R"({"error":"slow_down"})", false},
      {503, "upstream refused: invalid_grant", false},
      {502, devcp::htmlErrorPage(502), false},
  };
  for (const auto& c : cases) {
    server_->setOverride("POST", "/v1/agent/auth/refresh", {c.status, c.body});
    auto r = RefreshDeviceAuth(base_, "rt-any", client_);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), fmt::format("server returned {}: {}", c.status, c.body));
    EXPECT_EQ(r.error().httpStatus(), c.status) << c.body;
    EXPECT_EQ(errors::is(r.error(), ErrInvalidGrant), c.invalidGrant) << c.body;
  }
}

TEST_F(ExchangesTest, TokenOIDCAndEntraExchanges) {
  auto tok = TokenAuth(ctx_, base_, "devcp-enroll", "host-a", client_, "windows/amd64");
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_FALSE(tok->AuthToken.empty());
  EXPECT_EQ(tok->Status, "ok");
  EXPECT_FALSE(tok->Ephemeral);
  EXPECT_EQ(server_->requestsTo("/v1/agent/auth/token").back().body,
            R"({"token":"devcp-enroll","hostname":"host-a","platform":"windows/amd64"})");

  auto oidc = OIDCAuth(ctx_, base_, "devcp-oidc", "tenant-dev", client_, "", "");
  ASSERT_TRUE(oidc) << oidc.error().message();
  EXPECT_EQ(server_->requestsTo("/v1/agent/auth/oidc").back().body, R"({"token":"devcp-oidc","tenant_id":"tenant-dev"})");

  EntraDeviceInfo info{"host-e", "", "windows"};
  auto entra = EntraAuth(ctx_, base_, "devcp-entra", &info, client_);
  ASSERT_TRUE(entra) << entra.error().message();
  EXPECT_EQ(server_->requestsTo("/v1/agent/auth/entra").back().body,
            R"({"entra_token":"devcp-entra","device_info":{"hostname":"host-e","platform":"windows"}})");
  ASSERT_TRUE(EntraAuth(ctx_, base_, "devcp-entra", nullptr, client_));
  EXPECT_EQ(server_->requestsTo("/v1/agent/auth/entra").back().body, R"({"entra_token":"devcp-entra"})");

  auto refused = OIDCAuth(ctx_, base_, "wrong", "tenant-dev", client_, "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid or expired token");
}

TEST_F(ExchangesTest, RefusalsReadAsTheServerSaysOrAsTheStatus) {
  server_->setOverride("POST", "/v1/agent/auth/token",
                       {403, R"({"error":"enrollment token revoked by administrator"})", "application/json", Duration{0}, 1});
  auto forbidden = TokenAuth(ctx_, base_, "devcp-enroll", "", client_, "");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().message(), "enrollment token revoked by administrator");
  EXPECT_EQ(forbidden.error().httpStatus(), 403);

  server_->setOverride("POST", "/v1/agent/auth/token", {502, devcp::htmlErrorPage(502), "text/html", Duration{0}, 1});
  auto gateway = TokenAuth(ctx_, base_, "devcp-enroll", "", client_, "");
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error().message(), "server returned 502: " + devcp::htmlErrorPage(502));
  EXPECT_EQ(gateway.error().httpStatus(), 502);

  server_->setOverride("POST", "/v1/agent/auth/token", {200, R"({"status":"ok","agent_id":"a"})", "application/json", Duration{0}, 1});
  auto empty = TokenAuth(ctx_, base_, "devcp-enroll", "", client_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no auth token in response");

  server_->setOverride("POST", "/v1/agent/auth/entra", {200, "{broken", "application/json", Duration{0}, 1});
  auto broken = EntraAuth(ctx_, base_, "devcp-entra", nullptr, client_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("parse response: "));
}

TEST_F(ExchangesTest, AnUnpinnedClientIsRefused) {
  security::HTTPClient none;
  EXPECT_TRUE(errors::is(InitiateDeviceAuth(base_, none, nullptr), ErrNoPinnedClient));
  EXPECT_TRUE(errors::is(TokenAuth(ctx_, base_, "t", "", none, ""), ErrNoPinnedClient));
  EXPECT_TRUE(errors::is(RefreshDeviceAuth(base_, "r", none), ErrNoPinnedClient));
  EXPECT_EQ(server_->requests().size(), 0u);
}

TEST(Environment, TokensFromVariablesAndFiles) {
  files::TempDir dir("auth-env");
  const std::string file = dir.file("token");
  ASSERT_TRUE(files::writeAtomic(file, "  from-file\n"));
  std::map<std::string, std::string> env;
  ScopedOverride e(getenvHook, [&](const char* n) { return env.count(n) ? env[n] : std::string(); });

  EXPECT_EQ(LoadEnrollmentToken(), "");
  env["TORVANE_ENROLLMENT_TOKEN_FILE"] = file;
  EXPECT_EQ(LoadEnrollmentToken(), "from-file");
  env["TORVANE_ENROLLMENT_TOKEN"] = "   ";
  EXPECT_EQ(LoadEnrollmentToken(), "");  // set to blanks: the file is not consulted
  env["TORVANE_ENROLLMENT_TOKEN"] = "value\n";
  EXPECT_EQ(LoadEnrollmentToken(), "value");
  env["TORVANE_OIDC_TOKEN_FILE"] = dir.file("missing");
  EXPECT_EQ(LoadOIDCToken(), "");
  env["TORVANE_TENANT_ID"] = " t-1 ";
  EXPECT_EQ(LoadTenantID(), "t-1");
}

TEST(Environment, HostName) {
  {
    ScopedOverride h(hostNameHook, [] { return Result<std::string>(fail("no name")); });
    EXPECT_EQ(GetHostname(), "unknown");
  }
  EXPECT_FALSE(GetHostname().empty());
}

}  // namespace
}  // namespace torvane::auth
