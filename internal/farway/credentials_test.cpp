#include "internal/farway/credentials.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/json.hpp"
#include "internal/base/testing.hpp"

namespace torvane::farway {
namespace {

constexpr const char* kCredentialsPath = "/v1/agent/kelvo-farway/credentials";
constexpr const char* kSwitchPath = "/v1/agent/kelvo-farway/credentials/region-switch";
constexpr const char* kRevokePath = "/v1/agent/kelvo-farway/revoke";

// A plain-HTTP stand-in for the control plane: every path answers with the canned reply.
class FakeControlPlane {
 public:
  struct Seen {
    std::string path, body, authorization, contentType, accept;
    bool hasAuthorization = false;
  };

  FakeControlPlane() {
    srv_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      seen_.push_back(Seen{req.path, req.body, req.get_header_value("Authorization"),
                           req.get_header_value("Content-Type"), req.get_header_value("Accept"),
                           req.has_header("Authorization")});
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    EXPECT_TRUE(testing::eventually([&] { return srv_.is_running(); }));
  }
  ~FakeControlPlane() {
    srv_.stop();
    thread_.join();
  }
  void answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<Seen> seen_;
};

constexpr const char* kIssueBody =
    R"({"peer_id":"peer-1","wg_private_key":"cHJpdmF0ZS1rZXktb2YtdGhlLWFnZW50LTMyYnl0ZXM=",)"
    R"("wg_server_pubkey":"c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=","hmac_key_hex":"00ff",)"
    R"("endpoint_host_port":"198.51.100.7:51820","pop_id":"pop-fra-1","pop_region":"eu-central","shard_idx":3,)"
    R"("tunnel_address":"10.200.0.2/32","allowed_ips":["0.0.0.0/0","::/0"],"dns":["10.200.0.1"],)"
    R"("expires_at":"2026-12-16T10:00:00+02:00","client_nonce":"farway-1","unknown_key":1})";

class CredentialsTest : public ::testing::Test {
 protected:
  FakeControlPlane cp;
  std::string token = "at-secret";

  std::shared_ptr<CredentialsClient> client(std::string baseURL = "") {
    auto c = CredentialsClient::New(CredentialsConfig{baseURL.empty() ? cp.url() : baseURL, "tenant-1", "agent-1",
                                                      [this] { return token; }, std::chrono::seconds(5), nullptr});
    EXPECT_TRUE(c.has_value());
    return c.value_or(nullptr);
  }
};

TEST(CredentialsNew, RequiredFieldsInOrder) {
  auto tok = [] { return std::string(); };
  struct Case {
    CredentialsConfig cfg;
    std::string want;
  } cases[] = {
      {{"", "", "", nullptr, {}, nullptr}, "credentials: BaseURL required"},
      {{"https://cp", "t", "", tok, {}, nullptr}, "credentials: TenantID + AgentID required"},
      {{"https://cp", "", "a", tok, {}, nullptr}, "credentials: TenantID + AgentID required"},
      {{"https://cp", "t", "a", nullptr, {}, nullptr}, "credentials: TokenFn required"},
  };
  for (const auto& c : cases) {
    auto r = CredentialsClient::New(c.cfg);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(CredentialsTest, IssueSendsTheRequestAndDecodesTheCredentials) {
  cp.answer(200, kIssueBody);
  IssueRequest req;
  req.Posture = FromSnapshot("agent-1", {});
  req.ClientNonce = "farway-42";
  auto resp = client(cp.url() + "///")->Issue(Context::background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->PeerID, "peer-1");
  EXPECT_EQ(resp->EndpointHostPort, "198.51.100.7:51820");
  EXPECT_EQ(resp->ShardIdx, 3);
  EXPECT_EQ(resp->AllowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(resp->DNS, (std::vector<std::string>{"10.200.0.1"}));
  ASSERT_TRUE(resp->ExpiresAt.has_value());
  EXPECT_EQ(text::formatRFC3339(resp->ExpiresAt->at), "2026-12-16T08:00:00Z");
  EXPECT_EQ(resp->ExpiresAt->offsetSeconds, 2 * 3600) << "the offset the control plane wrote";

  auto seen = cp.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, kCredentialsPath) << "several trailing slashes give exactly one";
  EXPECT_EQ(seen[0].authorization, "Bearer at-secret");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].accept, "application/json");
  auto body = json::parse(seen[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_FALSE(body->contains("region_hint")) << "an empty hint is left out";
  EXPECT_EQ((*body)["client_nonce"], "farway-42");
  const auto& posture = (*body)["posture"];
  EXPECT_EQ(posture["os"], "windows");
  EXPECT_FALSE(posture.contains("checks"));
  EXPECT_FALSE(posture.contains("platform"));
  EXPECT_EQ(posture["evaluated_at"], "0001-01-01T00:00:00Z");
}

TEST_F(CredentialsTest, AnEmptyTokenSendsNoAuthorization) {
  cp.answer(200, kIssueBody);
  token.clear();
  ASSERT_TRUE(client()->Issue(Context::background(), {}).has_value());
  ASSERT_EQ(cp.seen().size(), 1u);
  EXPECT_FALSE(cp.seen()[0].hasAuthorization);
}

TEST_F(CredentialsTest, RegionSwitchAndRevokePaths) {
  cp.answer(200, kIssueBody);
  RegionSwitchRequest sw{"us-east", {}, "farway-1", "user_initiated"};
  ASSERT_TRUE(client()->RegionSwitch(Context::background(), sw).has_value());
  cp.answer(200, R"({"agent_id":"agent-1","revoked_at":"2026-12-15T04:00:00Z"})");
  auto rv = client()->Revoke(Context::background(), "daemon_disable_farway");
  ASSERT_TRUE(rv.has_value()) << rv.error().message();
  EXPECT_EQ(rv->AgentID, "agent-1");

  auto none = client()->Revoke(Context::background(), "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "credentials.Revoke: reason required");

  auto seen = cp.seen();
  ASSERT_EQ(seen.size(), 2u) << "an empty reason sends nothing";
  EXPECT_EQ(seen[0].path, kSwitchPath);
  auto body = json::parse(seen[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(json::marshal(*body).substr(0, 24), R"({"new_region":"us-east",)");
  EXPECT_EQ((*body)["trigger"], "user_initiated");
  EXPECT_EQ(seen[1].path, kRevokePath);
  EXPECT_EQ(seen[1].body, R"({"reason":"daemon_disable_farway"})");
}

TEST_F(CredentialsTest, StatusesMapToSentinels) {
  struct Case {
    int status;
    std::string body;
    std::optional<Error> sentinel;
    std::string want;
  } cases[] = {
      {401, R"({"error":"token expired"})", ErrUnauthorized, "credentials: unauthorized: token expired"},
      {403, R"({"error":"disk encryption required"})", ErrPostureFailed,
       "credentials: posture failed: disk encryption required"},
      {404, R"({"message":"agent not registered"})", ErrAgentNotFound, "credentials: agent not found: agent not registered"},
      {503, "", ErrNoEligiblePoP, "credentials: no eligible pop"},
      {502, "<html>bad gateway</html>", ErrTransient, "credentials: transient: status 502"},
      {500, R"({"error":"db down"})", ErrTransient, "credentials: transient: status 500: db down"},
      {204, "", std::nullopt, "unexpected status 204"},
      {400, R"({"error":"bad nonce"})", std::nullopt, "unexpected status 400: bad nonce"},
  };
  for (const auto& c : cases) {
    cp.answer(c.status, c.body);
    auto r = client()->Issue(Context::background(), {});
    ASSERT_FALSE(r.has_value()) << c.status;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().httpStatus(), c.status);
    if (c.sentinel) {
      EXPECT_TRUE(r.error().is(*c.sentinel)) << c.status;
    }
    EXPECT_FALSE(r.error().is(ErrTransient) && c.status == 503) << "503 is no transient failure";
  }
}

TEST_F(CredentialsTest, EmptyOrTruncatedBodiesFailToDecode) {
  cp.answer(200, "");
  auto r = client()->Issue(Context::background(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("decode: ", 0), 0u) << r.error().message();

  cp.answer(200, R"({"peer_id":"p","wg_private_key":"k"})");
  auto noAddr = client()->Issue(Context::background(), {});
  ASSERT_TRUE(noAddr.has_value()) << "tunnel_address and dns may be absent";
  EXPECT_TRUE(noAddr->TunnelAddress.empty());
  EXPECT_TRUE(noAddr->DNS.empty());
}

TEST_F(CredentialsTest, TransportFailureIsTransient) {
  auto r = client("http://127.0.0.1:1")->Issue(Context::background(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrTransient));
  EXPECT_EQ(r.error().message().rfind("credentials: transient: ", 0), 0u) << r.error().message();
}

// A refused answer's body may echo the request or carry other secrets; an answer of any
// size must neither be read whole nor reach the error text, which the coordinator keeps as
// its last error and the pipe and diagnostics show.
TEST_F(CredentialsTest, ErrorTextsStayShortAndFreeOfTheBody) {
  const std::string secret = "cHJpdmF0ZS1rZXktb2YtdGhlLWFnZW50LTMyYnl0ZXM=";
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {403, R"({"error":"posture rejected","echo":{"wg_private_key":")" + secret + R"("}})"},
      {500, std::string(R"({"wg_private_key":")") + secret + R"("})"},
      {400, "stack trace: token=at-secret key=" + secret},
      {401, R"({"error":")" + std::string(4000, 'x') + R"("})"},
      {403, R"({"error":"line one\nkey=)" + secret + R"("})"},
      {502, std::string(8 << 20, 'y')},
  };
  for (const auto& c : cases) {
    cp.answer(c.status, c.body);
    auto r = client()->Issue(Context::background(), {});
    ASSERT_FALSE(r.has_value());
    const std::string& msg = r.error().message();
    EXPECT_EQ(msg.find(secret), std::string::npos) << msg.substr(0, 200);
    EXPECT_EQ(msg.find("at-secret"), std::string::npos) << msg.substr(0, 200);
    EXPECT_LE(msg.size(), 64u + kMaxReasonLength) << "status " << c.status;
  }
}

TEST_F(CredentialsTest, AnOversizedAnswerIsNotReadWhole) {
  // Valid credentials followed by padding beyond the cap: read up to the cap, which cuts
  // the document, so decoding fails instead of the agent holding the whole answer.
  std::string big = std::string(kIssueBody);
  big.pop_back();
  big += R"(,"pad":")" + std::string(kMaxResponseBody, 'p') + R"("})";
  cp.answer(200, big);
  auto r = client()->Issue(Context::background(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("decode: ", 0), 0u);
  EXPECT_LE(r.error().message().size(), 200u);
}

TEST(BodyReason, OnlyShortPlainLines) {
  EXPECT_EQ(bodyReason(R"({"error":"  no pop in region  "})"), "no pop in region");
  EXPECT_EQ(bodyReason(R"({"message":"m","error":"e"})"), "e");
  EXPECT_EQ(bodyReason(R"({"error":5,"message":"m"})"), "m");
  EXPECT_EQ(bodyReason(R"({"error":"a\tb"})"), "");
  EXPECT_EQ(bodyReason("not json"), "");
  EXPECT_EQ(bodyReason(R"(["error"])"), "");
  EXPECT_EQ(bodyReason(R"({"error":")" + std::string(kMaxReasonLength + 1, 'a') + R"("})"), "");
}

}  // namespace
}  // namespace torvane::farway
