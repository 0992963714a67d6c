#include "tools/devcp/devcp.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"

namespace torvane::devcp {
namespace {

X509* readCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

TEST(Chain, LeafVerifiesThroughTheIntermediateToTheRoot) {
  auto c = generateChain({"cp.test"}, {"127.0.0.1"});
  ASSERT_TRUE(c) << c.error().message();
  X509* root = readCert(c->rootPEM);
  X509* inter = readCert(c->intermediatePEM);
  X509* leaf = readCert(c->leafPEM);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  sk_X509_push(untrusted, inter);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, untrusted);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "cp.test", 0);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  EXPECT_EQ(X509_STORE_CTX_get0_chain(ctx) ? sk_X509_num(X509_STORE_CTX_get0_chain(ctx)) : 0, 3);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  X509_free(root);
  X509_free(inter);
  X509_free(leaf);

  EXPECT_NE(c->rootPin, c->intermediatePin);
  EXPECT_NE(c->intermediatePin, c->leafPin);
  EXPECT_TRUE(c->leafPin.starts_with("sha256/"));
  EXPECT_EQ(c->leafPin.size(), 7u + 44u);
}

TEST(Chain, SavedChainLoadsWithTheSamePins) {
  files::TempDir dir("devcp-chain");
  auto c = generateChain({"localhost"}, {});
  ASSERT_TRUE(c);
  ASSERT_TRUE(saveChain(*c, dir.file("certs")));
  auto back = loadChain(dir.file("certs"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->leafPin, c->leafPin);
  EXPECT_EQ(back->rootPEM, c->rootPEM);
  EXPECT_FALSE(loadChain(dir.file("nothing")));
}

// What an agent demands of an inspection root before it trusts it, checked here with
// OpenSSL alone: a CA fit for TLS server certificates, the key that signs for it, and the
// fingerprint of exactly its DER bytes.
TEST(InspectionCA, IsAServerCAWithItsKeyAndFingerprint) {
  auto ca = generateInspectionCA("Lab SWG Inspection CA");
  ASSERT_TRUE(ca) << ca.error().message();
  X509* cert = readCert(ca->certPEM);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_check_ca(cert), 1);
  EXPECT_EQ(X509_check_purpose(cert, X509_PURPOSE_SSL_SERVER, 1), 1);
  BIO* bio = BIO_new_mem_buf(ca->keyPEM.data(), static_cast<int>(ca->keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  ASSERT_EQ(X509_digest(cert, EVP_sha256(), md, &mdLen), 1);
  std::string hex;
  for (unsigned int i = 0; i < mdLen; ++i) hex += fmt::format("{:02x}", md[i]);
  EXPECT_EQ(ca->fingerprint, "sha256:" + hex);
  EXPECT_EQ(ca->certPEM.find("PRIVATE KEY"), std::string::npos);
  EVP_PKEY_free(key);
  X509_free(cert);
  auto other = generateInspectionCA("Lab SWG Inspection CA");
  ASSERT_TRUE(other);
  EXPECT_NE(other->fingerprint, ca->fingerprint) << "each call makes a new authority";
}

TEST(PaddedJSON, ExactSizeAndStillJSON) {
  for (size_t n : {size_t{40}, size_t{65536}, size_t{65537}}) {
    std::string s = paddedJSON(R"({"a":1})", n);
    EXPECT_EQ(s.size(), n);
    auto j = nlohmann::json::parse(s, nullptr, false);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["a"], 1);
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(Options{}); }

  void start(Options o) {
    if (server_) server_->Stop();
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    cli_ = std::make_unique<httplib::SSLClient>("127.0.0.1", server_->port());
    X509* root = readCert(server_->chain().rootPEM);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    X509_free(root);
    cli_->set_ca_cert_store(store);
    cli_->enable_server_certificate_verification(true);
  }

  // A device sign-in on a server that holds it for approval: the authorization's answer,
  // and the body of a poll for it.
  std::pair<nlohmann::json, std::string> heldDeviceSignIn() {
    Options o;
    o.autoApproveDevice = false;
    start(std::move(o));
    auto init = cli_->Post("/v1/agent/auth/device", "", "application/json");
    if (!init) {
      ADD_FAILURE() << "device authorization: " << httplib::to_string(init.error());
      return {};
    }
    auto device = nlohmann::json::parse(init->body);
    return {device, R"({"device_token":")" + device["device_token"].get<std::string>() + R"("})"};
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::SSLClient> cli_;
};

TEST_F(ServerTest, AgentEndpointsWantAToken) {
  for (const char* path : {"/v1/agent/config", "/v1/agent/identity", "/v1/agent/events", "/v1/agent/dns-resolvers"}) {
    auto r = cli_->Get(path);
    ASSERT_TRUE(r) << path << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 401) << path;
  }
}

// A quiet events stream still carries keep-alive comments, so that an agent's idle guard only
// ends a stream that is really gone; the silent switch keeps its silence for the tests of that.
TEST_F(ServerTest, AQuietEventsStreamCarriesKeepAlives) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "normal");
    Options o;
    o.eventsKeepAlive = std::chrono::milliseconds(300);
    start(std::move(o));
    if (silent) server_->setEventsMode(EventsMode::silent);
    httplib::Headers auth{{"Authorization", "Bearer " + server_->issueAccessToken()}};
    cli_->set_read_timeout(2, 0);
    std::string received;
    auto r = cli_->Get("/v1/agent/events", auth, [&](const char* data, size_t n) {
      received.append(data, n);
      return received.find(": keep-alive\n") == std::string::npos;  // stop at the first one
    });
    if (silent) {
      EXPECT_EQ(received, "");  // the read timed out with nothing sent
    } else {
      EXPECT_EQ(received, ": keep-alive\n\n");
    }
  }
}

// A control plane keeps idle connections for minutes; stopping devcp must not wait for them.
TEST_F(ServerTest, StopEndsConnectionsKeptForTheNextRequest) {
  cli_->set_keep_alive(true);
  auto r = cli_->Get("/v1/agent/config");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server_->Stop();
    stopped = true;
  });
  const bool prompt = torvane::testing::eventually([&] { return stopped.load(); }, std::chrono::seconds(5));
  cli_->stop();  // lets a stuck Stop return, so that the thread can be joined
  stopper.join();
  EXPECT_TRUE(prompt) << "Stop waited for the client's idle connection";
}

TEST_F(ServerTest, EnrolmentThenRegistrationThenConfiguration) {
  auto enrol = cli_->Post("/v1/agent/auth/token", R"({"token":"devcp-enroll","hostname":"h"})", "application/json");
  ASSERT_TRUE(enrol);
  ASSERT_EQ(enrol->status, 200);
  auto token = nlohmann::json::parse(enrol->body)["auth_token"].get<std::string>();
  httplib::Headers auth{{"Authorization", "Bearer " + token}};
  auto reg = cli_->Post("/v1/agent/register", auth, R"({"hostname":"h","public_wg_key":"k","platform":"windows/amd64"})",
                        "application/json");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->status, 200);
  auto cfg = cli_->Get("/v1/agent/config?agent_id=x", auth);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->status, 200);
  auto j = nlohmann::json::parse(cfg->body);
  EXPECT_EQ(j["registered_public_key"], "k");
  EXPECT_EQ(j["policy_version"], "v1");
  auto same = cli_->Get("/v1/agent/config?agent_id=x&current_version=v1", auth);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  EXPECT_EQ(server_->requestsTo("/v1/agent/config").back().status, 304);

  auto bad = cli_->Post("/v1/agent/auth/token", R"({"token":"nope"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 401);
}

TEST_F(ServerTest, OverridesServeTheirCountThenStep) {
  server_->setOverride("GET", "/v1/agent/identity", {418, "teapot", "text/plain", Duration{0}, 1});
  auto first = cli_->Get("/v1/agent/identity");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 418);
  auto second = cli_->Get("/v1/agent/identity");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 401);
  // Each listed request keeps the answer it got, in order, stamped in order.
  auto seen = server_->requestsTo("/v1/agent/identity");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].status, 418);
  EXPECT_EQ(seen[1].status, 401);
  EXPECT_NE(seen[0].at, TimePoint{});
  EXPECT_LE(seen[0].at, seen[1].at);
}

// A failure armed for a later request: the requests before it get devcp's own answer.
TEST_F(ServerTest, AnOverrideLeavesItsFirstRequestsToDevcp) {
  server_->setOverride("GET", "/v1/agent/identity", {418, "teapot", "text/plain", Duration{0}, 1, 2});
  std::vector<int> got;
  for (int i = 0; i < 4; i++) {
    auto r = cli_->Get("/v1/agent/identity");
    ASSERT_TRUE(r);
    got.push_back(r->status);
  }
  EXPECT_EQ(got, (std::vector<int>{401, 401, 418, 401}));
}

TEST_F(ServerTest, ARequestIsListedOnceItsAnswerIsDecided) {
  auto [device, poll] = heldDeviceSignIn();
  ASSERT_FALSE(poll.empty());

  // The answer waits, so an approval made as soon as the request is listed would reach it
  // if the request were listed on arrival.
  server_->setDelay(std::chrono::milliseconds(300));
  std::string answer;
  std::thread poller([&] {
    auto r = cli_->Post("/v1/agent/auth/device/poll", poll, "application/json");
    if (r) answer = r->body;
  });
  EXPECT_TRUE(torvane::testing::eventually([&] { return server_->requestCount("/v1/agent/auth/device/poll") == 1; }));
  EXPECT_TRUE(server_->approveDevice(device["device_code"].get<std::string>()));
  poller.join();
  EXPECT_EQ(answer, R"({"status":"pending"})");

  server_->setDelay(Duration::zero());
  auto next = cli_->Post("/v1/agent/auth/device/poll", poll, "application/json");
  ASSERT_TRUE(next);
  EXPECT_EQ(nlohmann::json::parse(next->body)["status"], "authorized");
}

// The device flow as its user meets it: the address given is the device page itself, and
// the page opened with the code added, as kelvoctl adds it, approves the sign-in.
TEST_F(ServerTest, TheDevicePageApprovesTheCodeAddedToIt) {
  auto [device, poll] = heldDeviceSignIn();
  ASSERT_FALSE(poll.empty());
  const std::string code = device["device_code"].get<std::string>();
  EXPECT_EQ(device["user_code_url"], server_->url() + "/device");
  auto pending = cli_->Post("/v1/agent/auth/device/poll", poll, "application/json");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->body, R"({"status":"pending"})");

  auto page = cli_->Get("/device?code=" + code);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
  auto approved = cli_->Post("/v1/agent/auth/device/poll", poll, "application/json");
  ASSERT_TRUE(approved);
  EXPECT_EQ(nlohmann::json::parse(approved->body)["status"], "authorized");
}

// A key that is 32 bytes of base64, as WireGuard's are.
constexpr const char* kKey = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXoxMjM0NTY=";

Registration goodRegistration() {
  return Registration{"agent-0001", kKey, "100.64.0.3/32", "100.64.0.3", "fd7a:115c:a1e0::2"};
}

// The posture verdict of the heartbeat answers: what the admin endpoint sets is what the next
// heartbeats carry, a bad verdict changes nothing, and the empty verdict clears.
TEST_F(ServerTest, HeartbeatsCarryThePostureVerdictSetForThem) {
  httplib::Headers auth{{"Authorization", "Bearer " + server_->issueAccessToken()}};
  auto heartbeat = [&] {
    auto r = cli_->Post("/v1/agent/heartbeat", auth, "{}", "application/json");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "heartbeat: " << (r ? std::to_string(r->status) : httplib::to_string(r.error()));
      return nlohmann::json::object();
    }
    return nlohmann::json::parse(r->body);
  };
  auto setVerdict = [&](const std::string& body) {
    auto r = cli_->Post("/devcp/posture", body, "application/json");
    return r ? r->status : 0;
  };
  const auto compliant = nlohmann::json::parse(R"({"posture_compliant":true})");
  EXPECT_EQ(heartbeat(), compliant) << "compliant and silent before any verdict";

  ASSERT_EQ(setVerdict(R"({"action":"warn","violations":[{"check_type":"firewall","message":"Firewall off",)"
                       R"("severity":"warning","actual":"off"}]})"),
            200);
  EXPECT_EQ(heartbeat(), nlohmann::json::parse(R"({"posture_compliant":false,"posture_violations":[)"
                                               R"({"check_type":"firewall","message":"Firewall off",)"
                                               R"("severity":"warning","actual":"off"}],"posture_action":"warn"})"));

  struct Bad {
    const char* body;
    const char* want;
  };
  for (const Bad& b : {Bad{R"({"acton":"block"})", "unknown key \"acton\""},
                       Bad{R"({"action":1})", "\"action\" must be a string"},
                       Bad{R"({"violations":[{"message":"x"}]})", "\"check_type\" is required"},
                       Bad{"[]", "want a JSON object"}}) {
    SCOPED_TRACE(b.body);
    auto r = cli_->Post("/devcp/posture", b.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    const auto error = nlohmann::json::parse(r->body, nullptr, false).value("error", std::string());
    EXPECT_NE(error.find(b.want), std::string::npos) << r->body;
  }
  EXPECT_EQ(heartbeat()["posture_action"], "warn") << "a refused verdict keeps the one before";

  server_->setPostureVerdict(PostureVerdict{false, "block", {}, true});
  EXPECT_EQ(heartbeat(), nlohmann::json::parse(
                             R"({"posture_compliant":false,"posture_action":"block","posture_policy_enabled":true})"));
  ASSERT_EQ(setVerdict("{}"), 200);
  EXPECT_EQ(heartbeat(), compliant);
}

TEST(RegisterArgs, PlaceholdersExpandWithCheckedValues) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(Registration&)> change;
    std::vector<std::string> want;  // empty: an error
  };
  const std::vector<Case> cases = {
      {"every placeholder",
       {"set", "wg0", "peer", "{public_key}", "allowed-ips", "{tunnel_ip}/32,{tunnel_ipv6}/128", "{agent_id}",
        "{tunnel_cidr}"},
       [](Registration&) {},
       {"set", "wg0", "peer", kKey, "allowed-ips", "100.64.0.3/32,fd7a:115c:a1e0::2/128", "agent-0001",
        "100.64.0.3/32"}},
      {"no placeholder", {"true"}, [](Registration&) {}, {"true"}},
      {"key with shell text", {"{public_key}"}, [](Registration& r) { r.publicKey = "$(reboot)"; }, {}},
      {"key of the wrong length", {"{public_key}"}, [](Registration& r) { r.publicKey = "YWJj"; }, {}},
      {"tunnel ip not an address", {"{tunnel_ip}"}, [](Registration& r) { r.tunnelIP = "100.64.0.3; rm"; }, {}},
      {"tunnel cidr without bits", {"{tunnel_cidr}"}, [](Registration& r) { r.tunnelCIDR = "100.64.0.3"; }, {}},
      {"tunnel cidr too wide", {"{tunnel_cidr}"}, [](Registration& r) { r.tunnelCIDR = "100.64.0.3/33"; }, {}},
      {"agent id with a space", {"{agent_id}"}, [](Registration& r) { r.agentID = "a b"; }, {}},
      {"unused bad value", {"{tunnel_ip}"}, [](Registration& r) { r.publicKey = "bad"; }, {"100.64.0.3"}},
  };
  for (const auto& c : cases) {
    Registration r = goodRegistration();
    c.change(r);
    auto got = expandRegisterArgs(c.args, r);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(RegisterArgs, UnknownOrUnclosedPlaceholdersFailAtStart) {
  EXPECT_TRUE(checkRegisterArgs({"netns", "exec", "gw", "wg", "set", "{public_key}", "{tunnel_ip}/32"}));
  EXPECT_TRUE(checkRegisterArgs({}));
  EXPECT_FALSE(checkRegisterArgs({"{publickey}"}));
  EXPECT_FALSE(checkRegisterArgs({"{tunnel_ip"}));
  EXPECT_FALSE(checkRegisterArgs({"{}"}));
}

TEST(CommandHook, RunsTheProgramWithArgumentsOnly) {
  files::TempDir dir("devcp-hook");
  // The file name holds what a shell would act on; without one it is just a name.
  auto hook = commandHook("touch", {dir.file("{agent_id} {tunnel_ip};*")});
  ASSERT_TRUE(hook(goodRegistration()));
  EXPECT_TRUE(files::exists(dir.file("agent-0001 100.64.0.3;*")));

  Registration bad = goodRegistration();
  bad.agentID = "../x";
  EXPECT_FALSE(hook(bad)) << "a value that fails its check never reaches the program";

  auto failing = commandHook("sh", {"-c", "echo gateway says no; exit 3"});
  auto st = failing(goodRegistration());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("exit status 3"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("gateway says no"), std::string::npos) << st.error().message();
}

TEST_F(ServerTest, RegistrationReachesTheGatewaysBeforeItIsAnswered) {
  std::vector<Registration> seen;
  std::mutex mu;
  server_->setOnRegister([&](const Registration& r) -> Status {
    std::lock_guard lk(mu);
    seen.push_back(r);
    return ok();
  });
  auto enrol = cli_->Post("/v1/agent/auth/token", R"({"token":"devcp-enroll","hostname":"h"})", "application/json");
  ASSERT_TRUE(enrol);
  ASSERT_EQ(enrol->status, 200);
  auto token = nlohmann::json::parse(enrol->body)["auth_token"].get<std::string>();
  httplib::Headers auth{{"Authorization", "Bearer " + token}};
  const std::string body = std::string(R"({"hostname":"h","public_wg_key":")") + kKey + R"(","platform":"windows/amd64"})";
  auto reg = cli_->Post("/v1/agent/register", auth, body, "application/json");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 200);
  auto answer = nlohmann::json::parse(reg->body);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].agentID, answer["agent_id"]);
    EXPECT_EQ(seen[0].publicKey, kKey);
    EXPECT_EQ(seen[0].tunnelCIDR, answer["tunnel_cidr"]);
    EXPECT_EQ(seen[0].tunnelIP + "/32", answer["tunnel_cidr"]);
    EXPECT_EQ(seen[0].tunnelIPv6, answer["tunnel_ipv6"]);
  }

  // A gateway that cannot be programmed fails the registration.
  server_->setOnRegister([](const Registration&) -> Status { return fail("gateway down"); });
  auto failed = cli_->Post("/v1/agent/register", auth, body, "application/json");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 502);
  EXPECT_EQ(nlohmann::json::parse(failed->body)["error"], "gateway update failed");
}


std::vector<FarwayRegion> twoRegions() {
  return {FarwayRegion{"eu-central", "pop-eu-1", "192.0.2.21:51820", "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=",
                       "10.201.0", {"0.0.0.0/0"}, {}},
          FarwayRegion{"us-east", "pop-us-1", "192.0.2.22:51820", "b3RoZXItc2VydmVyLWtleS0zMi1ieXRlcy1sb25nISE=",
                       "10.202.0", {"0.0.0.0/0"}, {"10.202.0.1"}}};
}

constexpr const char* kPosture = R"("posture":{"os":"windows","device_fingerprint":"agent-0001"})";

// The egress credential endpoints: an issue in the region hinted (or the first one), a
// switch that replaces the agent's peer at the gateways, and a revocation that removes it.
TEST_F(ServerTest, FarwayCredentialsFollowTheAgentAcrossRegions) {
  Options o;
  o.farwayRegions = twoRegions();
  start(std::move(o));
  std::vector<FarwayPeerChange> changes;
  std::mutex mu;
  server_->setOnFarwayPeer([&](const FarwayPeerChange& c) -> Status {
    std::lock_guard lk(mu);
    changes.push_back(c);
    return ok();
  });
  httplib::Headers auth{{"Authorization", "Bearer " + server_->issueAccessToken("agent-0001")}};

  auto issue = cli_->Post("/v1/agent/kelvo-farway/credentials", auth,
                          std::string("{") + kPosture + R"(,"client_nonce":"farway-1"})", "application/json");
  ASSERT_TRUE(issue);
  ASSERT_EQ(issue->status, 200) << issue->body;
  auto first = nlohmann::json::parse(issue->body);
  EXPECT_EQ(first["pop_region"], "eu-central") << "no hint: the first region";
  EXPECT_EQ(first["endpoint_host_port"], "192.0.2.21:51820");
  EXPECT_EQ(first["tunnel_address"], "10.201.0.2/32");
  EXPECT_EQ(first["client_nonce"], "farway-1");
  auto expiresIn = [](const nlohmann::json& answer) {
    auto at = text::parseRFC3339(answer["expires_at"].get<std::string>());
    return at ? *at - systemClock().now() : Duration::zero();
  };
  EXPECT_GT(expiresIn(first), std::chrono::hours(23)) << "a day by default";
  EXPECT_EQ(text::base64Decode(first["wg_private_key"].get<std::string>())->size(), 32u);
  EXPECT_FALSE(first.contains("dns"));

  server_->setFarwayCredentialTTL(std::chrono::seconds(90));
  auto sw = cli_->Post("/v1/agent/kelvo-farway/credentials/region-switch", auth,
                       std::string("{\"new_region\":\"us-east\",") + kPosture + R"(,"trigger":"user_initiated"})",
                       "application/json");
  ASSERT_TRUE(sw);
  ASSERT_EQ(sw->status, 200) << sw->body;
  auto second = nlohmann::json::parse(sw->body);
  EXPECT_EQ(second["pop_region"], "us-east");
  EXPECT_EQ(second["dns"], nlohmann::json::array({"10.202.0.1"}));
  EXPECT_NE(second["wg_private_key"], first["wg_private_key"]);
  EXPECT_LE(expiresIn(second), std::chrono::seconds(90));
  EXPECT_GT(expiresIn(second), std::chrono::seconds(60));

  auto unknown = cli_->Post("/v1/agent/kelvo-farway/credentials/region-switch", auth,
                            std::string("{\"new_region\":\"mars\",") + kPosture + "}", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 503);
  auto noPosture = cli_->Post("/v1/agent/kelvo-farway/credentials", auth, "{}", "application/json");
  ASSERT_TRUE(noPosture);
  EXPECT_EQ(noPosture->status, 400);

  ASSERT_EQ(server_->farwayPeers().size(), 1u);
  EXPECT_EQ(server_->farwayPeers()[0].region, "us-east");

  auto revoke = cli_->Post("/v1/agent/kelvo-farway/revoke", auth, R"({"reason":"user_initiated"})", "application/json");
  ASSERT_TRUE(revoke);
  ASSERT_EQ(revoke->status, 200);
  EXPECT_EQ(nlohmann::json::parse(revoke->body)["agent_id"], "agent-0001");
  EXPECT_TRUE(server_->farwayPeers().empty());

  std::lock_guard lk(mu);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_TRUE(changes[0].added);
  EXPECT_EQ(changes[0].tunnelIP, "10.201.0.2");
  EXPECT_FALSE(changes[1].added) << "the old peer goes before the new one is added";
  EXPECT_EQ(changes[1].region, "eu-central");
  EXPECT_TRUE(changes[2].added);
  EXPECT_EQ(changes[2].region, "us-east");
  EXPECT_FALSE(changes[3].added);
  EXPECT_EQ(changes[3].peerID, changes[2].peerID);
}

TEST_F(ServerTest, FarwayWithoutRegionsHasNoEligiblePoP) {
  httplib::Headers auth{{"Authorization", "Bearer " + server_->issueAccessToken("agent-0001")}};
  auto r = cli_->Post("/v1/agent/kelvo-farway/credentials", auth, std::string("{") + kPosture + "}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  auto anon = cli_->Post("/v1/agent/kelvo-farway/credentials", std::string("{") + kPosture + "}", "application/json");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
}

TEST_F(ServerTest, FarwayOptInAndTheDesiredRegion) {
  Options o;
  o.farwayRegions = twoRegions();
  start(std::move(o));
  httplib::Headers auth{{"Authorization", "Bearer " + server_->issueAccessToken("agent-0001")}};
  auto plain = nlohmann::json::parse(cli_->Get("/v1/agent/config", auth)->body);
  EXPECT_FALSE(plain.contains("exit"));

  server_->setFarwayOptIn(true);
  auto opted = cli_->Get("/v1/agent/config?current_version=v1", auth);
  ASSERT_TRUE(opted);
  ASSERT_EQ(opted->status, 200) << "the opt-in changes the policy version";
  auto j = nlohmann::json::parse(opted->body);
  EXPECT_EQ(j["exit"]["public_path_preference"], "public_only");
  EXPECT_EQ(j["exit"]["allowed_public_pop_ids"], nlohmann::json::array({"pop-eu-1", "pop-us-1"}));

  auto d0 = nlohmann::json::parse(cli_->Get("/v1/agent/kelvo-farway/desired-region?current=us-east", auth)->body);
  EXPECT_EQ(d0["region"], "eu-central");
  EXPECT_EQ(d0["rule_id"], "rule-default");
  server_->setDesiredRegion(DesiredRegion{"us-east", "rule-7", "prefer", false});
  auto d1 = nlohmann::json::parse(cli_->Get("/v1/agent/kelvo-farway/desired-region?current=us-east", auth)->body);
  EXPECT_EQ(d1["region"], "us-east");
  EXPECT_EQ(d1["rule_id"], "rule-7");
  EXPECT_EQ(d1["selection_mode"], "prefer");
  EXPECT_EQ(d1["changed"], false);
}

}  // namespace
}  // namespace torvane::devcp
