#include "internal/api/client.hpp"

#include <gtest/gtest.h>

#include "internal/base/hooks.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "tools/devcp/devcp.hpp"

namespace torvane::api {
namespace {

constexpr const char* kConfigAnswer =
    R"({"policy_version":"v7","stun_servers":["127.0.0.1:3478"],"gateways":[{"id":"gw-1","name":"One",)"
    R"("public_key":"a2V5LW9uZS1wbGFjZWhvbGRlci0zMi1ieXRlcy14eHg=","endpoint":"127.0.0.1:51820","region":"eu",)"
    R"("lat":1.5,"lon":2.5,"tunnel_address":"100.64.0.1","allowed_ips":[]}],"allowed_routes":["10.0.0.0/8"],)"
    R"("tunnel_cidr":"100.64.0.9/32","org_name":"Org","user_email":"u@org.test"})";

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = devcp::Server::Start(devcp::Options{});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    server_->setConfigJSON(kConfigAnswer);
    roots_.emplace(security::rootCAsPEMHook, [pem = server_->chain().rootPEM] { return pem; });
    token_ = server_->issueAccessToken("agent-test");
    client_ = newClient(token_);
  }

  std::shared_ptr<Client> newClient(const std::string& token) {
    auto c = NewClient(server_->url(), {server_->chain().leafPin}, true, token, logger_);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  void override(const std::string& method, const std::string& path, int status, std::string body,
                std::string type = "application/json") {
    server_->setOverride(method, path, {status, std::move(body), std::move(type)});
  }

  std::shared_ptr<log::MemoryWriter> mem_ = std::make_shared<log::MemoryWriter>();
  log::LoggerPtr logger_ = std::make_shared<log::Logger>(log::kDebug, mem_);
  std::unique_ptr<devcp::Server> server_;
  std::optional<ScopedOverride<std::string()>> roots_;
  std::string token_;
  std::shared_ptr<Client> client_;
  Context ctx_ = Context::background();
};

TEST_F(ClientTest, HeadersCarryTokenOnlyWhenThereIsOne) {
  auto anonymous = newClient("");
  auto r = anonymous->FetchAgentIdentity(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("server returned 401: ")) << r.error().message();
  auto seen = server_->requestsTo("/v1/agent/identity");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].hasHeader("authorization"));
  EXPECT_EQ(seen[0].header("user-agent"), "Torvane-Agent/" + buildinfo::Version + " (windows/amd64)");
  EXPECT_FALSE(seen[0].hasHeader("content-type"));

  anonymous->UpdateAccessToken(token_);
  ASSERT_TRUE(anonymous->Deregister(ctx_));
  seen = server_->requestsTo("/v1/agent/deregister");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + token_);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(ClientTest, RegisterSendsTheRecordAndReadsTheAnswer) {
  RegisterRequest req;
  req.Hostname = "host-1";
  req.WGPublicKey = "cHVibGljLWtleS1wbGFjZWhvbGRlci0zMi1ieXRlcyE=";
  req.Platform = "windows/amd64";
  req.Version = "1.2.3";
  auto resp = client_->Register(ctx_, req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->AgentID, "agent-test");
  EXPECT_EQ(resp->TenantID, "tenant-dev");
  EXPECT_EQ(resp->ConfigVersion, "v1");
  EXPECT_FALSE(resp->TunnelCIDR.empty());
  EXPECT_FALSE(resp->TunnelIPv6CIDR.empty());
  auto seen = server_->requestsTo("/v1/agent/register");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body,
            R"({"hostname":"host-1","public_wg_key":"cHVibGljLWtleS1wbGFjZWhvbGRlci0zMi1ieXRlcyE=",)"
            R"("platform":"windows/amd64","version":"1.2.3"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
}

TEST_F(ClientTest, ConfigurationFetchAndItsQuery) {
  auto cfg = client_->FetchConfig(ctx_, "agent-test", "");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->PolicyVersion, "v7");
  ASSERT_EQ(cfg->Peers.size(), 1u);
  EXPECT_EQ(cfg->Peers[0].AllowedIPs, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(cfg->Peers[0].Keepalive, 25);
  EXPECT_EQ(cfg->OrgName, "Org");

  auto again = client_->FetchConfig(ctx_, "agent test", "v7");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().sameAs(ErrConfigNotModified));

  auto seen = server_->requestsTo("/v1/agent/config");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].query, (std::map<std::string, std::string>{{"agent_id", "agent-test"}}));
  EXPECT_EQ(seen[1].query, (std::map<std::string, std::string>{{"agent_id", "agent test"}, {"current_version", "v7"}}));
  EXPECT_EQ(encodeQuery({{"current_version", "v 1&x"}, {"agent_id", "a/b"}}), "agent_id=a%2Fb&current_version=v+1%26x");
}

TEST_F(ClientTest, PostureFetchFallsBackToGetOn404And405) {
  auto posture = std::make_shared<PostureSnapshot>();
  posture->TrustScore = 80;
  posture->Platform = "windows";
  for (int status : {404, 405}) {
    server_->clearRequests();
    server_->setOverride("POST", "/v1/agent/config", {status, "no", "text/plain", Duration{0}, 1});
    auto cfg = client_->FetchConfigWithPosture(ctx_, "agent-test", "v7", posture);
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(errors::is(cfg.error(), ErrConfigNotModified)) << cfg.error().message();
    auto seen = server_->requestsTo("/v1/agent/config");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_NE(seen[0].body.find(R"("current_version":"v7","posture":{)"), std::string::npos) << seen[0].body;
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].query.at("current_version"), "v7");
  }
  // Without a posture it is the GET itself.
  server_->clearRequests();
  ASSERT_TRUE(client_->FetchConfigWithPosture(ctx_, "agent-test", "", nullptr));
  EXPECT_EQ(server_->requestsTo("/v1/agent/config").at(0).method, "GET");
}

TEST_F(ClientTest, UpgradeDemands) {
  const std::string demand = R"({"min_version":"2.0.0","download_url":"https://dl.test/a","message":"upgrade"})";
  override("POST", "/v1/agent/heartbeat", 426, demand);
  auto hb = client_->Heartbeat(ctx_, HeartbeatRequest{});
  ASSERT_FALSE(hb);
  EXPECT_TRUE(errors::is(hb.error(), ErrUpgradeRequired));
  EXPECT_EQ(hb.error().message(), "upgrade required: " + demand);
  ASSERT_TRUE(LoadLastUpgradeInfo());
  EXPECT_EQ(LoadLastUpgradeInfo()->MinVersion, "2.0.0");

  // Bodies that name no minimum version leave the record alone.
  for (std::string body : {std::string("too old"), std::string(R"({"message":"later"})")}) {
    override("POST", "/v1/agent/register", 426, body, "text/plain");
    auto reg = client_->Register(ctx_, RegisterRequest{});
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().message(), "upgrade required: " + body);
    EXPECT_EQ(LoadLastUpgradeInfo()->MinVersion, "2.0.0");
  }

  // A configuration fetch answered 426 is an ordinary unexpected status.
  override("GET", "/v1/agent/config", 426, R"({"min_version":"9.9.9"})");
  auto cfg = client_->FetchConfig(ctx_, "agent-test", "");
  ASSERT_FALSE(cfg);
  EXPECT_FALSE(errors::is(cfg.error(), ErrUpgradeRequired));
  EXPECT_EQ(cfg.error().message(), R"(server returned 426: {"min_version":"9.9.9"})");
  EXPECT_EQ(LoadLastUpgradeInfo()->MinVersion, "2.0.0");
}

TEST_F(ClientTest, IdentityBranches) {
  server_->setOverride("GET", "/v1/agent/identity", {404, "404 page not found", "text/plain", Duration{0}, 1});
  auto missing = client_->FetchAgentIdentity(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().sameAs(ErrAgentIdentityUnsupported));
  auto id = client_->FetchAgentIdentity(ctx_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_FALSE(id->TunnelCIDR.empty());
}

TEST_F(ClientTest, UnexpectedStatusesOfEveryEndpoint) {
  const std::string html = devcp::htmlErrorPage(502);
  struct Case {
    int status;
    std::string body;
  } const cases[] = {{401, R"({"error":"unauthorized"})"}, {403, R"({"error":"device blocked by policy"})"},
                     {500, "internal"}, {502, html}};
  for (const auto& c : cases) {
    server_->clearOverrides();
    override("*", "*", c.status, c.body, "text/html");
    const std::string want = fmt::format("server returned {}: {}", c.status, c.body);
    auto check = [&](const std::optional<Error>& err, const char* what) {
      ASSERT_TRUE(err) << what;
      EXPECT_EQ(err->message(), want) << what;
    };
    auto reg = client_->Register(ctx_, RegisterRequest{});
    check(reg ? std::nullopt : std::optional<Error>(reg.error()), "register");
    auto cfg = client_->FetchConfig(ctx_, "a", "");
    check(cfg ? std::nullopt : std::optional<Error>(cfg.error()), "config");
    auto id = client_->FetchAgentIdentity(ctx_);
    check(id ? std::nullopt : std::optional<Error>(id.error()), "identity");
    auto hb = client_->Heartbeat(ctx_, HeartbeatRequest{});
    check(hb ? std::nullopt : std::optional<Error>(hb.error()), "heartbeat");
    auto dereg = client_->Deregister(ctx_);
    check(dereg ? std::nullopt : std::optional<Error>(dereg.error()), "deregister");
    auto [region, err] = client_->GetDesiredFarwayRegion(ctx_, "eu");
    check(err, "desired region");
    EXPECT_EQ(region, DesiredFarwayRegionResponse{});
    auto dns = client_->FetchDNSResolverPolicy(ctx_);
    ASSERT_FALSE(dns);
    EXPECT_EQ(dns.error().message(), fmt::format("DNS resolver eligibility: status {}", c.status));
  }
}

TEST_F(ClientTest, LargeErrorBodiesAreCutInTheText) {
  std::string page(2 << 20, 'x');
  override("POST", "/v1/agent/heartbeat", 503, page, "text/html");
  auto hb = client_->Heartbeat(ctx_, HeartbeatRequest{});
  ASSERT_FALSE(hb);
  EXPECT_TRUE(hb.error().message().starts_with("server returned 503: xxx"));
  EXPECT_LT(hb.error().message().size(), 5000u);
}

TEST_F(ClientTest, SuccessfulAnswersOfTheSmallerEndpoints) {
  auto [region, err] = client_->GetDesiredFarwayRegion(ctx_, "");
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(region.Region, "eu-central");
  EXPECT_TRUE(region.Changed);
  auto seen = server_->requestsTo("/v1/agent/kelvo-farway/desired-region");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, (std::map<std::string, std::string>{{"current", ""}}));

  server_->queueCommand(R"({"type":"reload_config","policy_version":"v8"})");
  auto hb = client_->Heartbeat(ctx_, HeartbeatRequest{});
  ASSERT_TRUE(hb) << hb.error().message();
  ASSERT_EQ(hb->Commands.size(), 1u);
  EXPECT_EQ(hb->Commands[0].Type, "reload_config");
  EXPECT_TRUE(hb->PostureCompliant);
  EXPECT_TRUE(mem_->contains("heartbeat HTTP response received"));

  auto dns = client_->FetchDNSResolverPolicy(ctx_);
  ASSERT_TRUE(dns) << dns.error().message();
  EXPECT_FALSE(dns->Required);
  EXPECT_FALSE(mem_->contains(token_));  // the bearer token never reaches a log line
}

TEST_F(ClientTest, MalformedAnswersFailToParse) {
  override("POST", "/v1/agent/heartbeat", 200, "{not json");
  auto hb = client_->Heartbeat(ctx_, HeartbeatRequest{});
  ASSERT_FALSE(hb);
  EXPECT_TRUE(hb.error().message().starts_with("parse response: ")) << hb.error().message();
  override("GET", "/v1/agent/config", 200, R"({"policy_version":"v1","dns_resolver_policy":{"required":true}})");
  auto cfg = client_->FetchConfig(ctx_, "a", "");
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message().starts_with("parse response: ")) << cfg.error().message();
}

TEST_F(ClientTest, BodyCapsAtTheBoundary) {
  const std::string object = R"({"policy_version":"v-big"})";
  override("GET", "/v1/agent/config", 200, devcp::paddedJSON(object, kMaxBody));
  auto fits = client_->FetchConfig(ctx_, "a", "");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->PolicyVersion, "v-big");
  override("GET", "/v1/agent/config", 200, devcp::paddedJSON(object, kMaxBody + 1));
  auto cut = client_->FetchConfig(ctx_, "a", "");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("parse response: ")) << cut.error().message();

  const std::string region = R"({"region":"r1"})";
  override("GET", "/v1/agent/kelvo-farway/desired-region", 200, devcp::paddedJSON(region, kMaxSmallBody));
  EXPECT_EQ(client_->GetDesiredFarwayRegion(ctx_, "x").first.Region, "r1");
  override("GET", "/v1/agent/kelvo-farway/desired-region", 200, devcp::paddedJSON(region, kMaxSmallBody + 1));
  auto [empty, err] = client_->GetDesiredFarwayRegion(ctx_, "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message().starts_with("parse response: "));

  const std::string policy = R"({"required":true,"addresses":["10.0.0.53"]})";
  override("GET", "/v1/agent/dns-resolvers", 200, devcp::paddedJSON(policy, kMaxDNSResolverPolicyBody));
  auto exact = client_->FetchDNSResolverPolicy(ctx_);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->Addresses, std::vector<std::string>{"10.0.0.53"});
  override("GET", "/v1/agent/dns-resolvers", 200, devcp::paddedJSON(policy, kMaxDNSResolverPolicyBody + 1));
  auto over = client_->FetchDNSResolverPolicy(ctx_);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "DNS resolver policy exceeds limit");
}

TEST_F(ClientTest, TransportFailuresAndPins) {
  auto bad = NewClient(server_->url(), {"sha256/short"}, false, "", logger_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("configure TLS pins: pin \"sha256/short\"") ||
              bad.error().message().starts_with("configure TLS pins: decode pin"))
      << bad.error().message();
  auto none = NewClient(server_->url(), {}, true, "", logger_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "configure TLS pins: tls pins required by managed security baseline");

  auto wrongPin = NewClient(server_->url(), {"sha256/" + std::string(43, 'A') + "="},
                            true, token_, logger_);
  ASSERT_TRUE(wrongPin);
  auto hb = (*wrongPin)->Heartbeat(ctx_, HeartbeatRequest{});
  ASSERT_FALSE(hb);
  EXPECT_TRUE(hb.error().message().starts_with("execute request: Post \"")) << hb.error().message();
  EXPECT_NE(hb.error().message().find("(leaf " + server_->chain().leafPin + ")"), std::string::npos);
  EXPECT_TRUE(mem_->contains("heartbeat HTTP request failed"));
}

TEST_F(ClientTest, ResetSignalCollapses) {
  client_->ResetConnections();
  client_->ResetConnections();
  EXPECT_TRUE(mem_->contains("SSE reset signal sent"));
  EXPECT_TRUE(mem_->contains("SSE reset signal already pending, skipped"));
  EXPECT_TRUE(mem_->contains("closed idle HTTP connections"));
  EXPECT_EQ(client_->resetSignal().size(), 1u);
}

}  // namespace
}  // namespace torvane::api
