#include "tools/devcp/devcp.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"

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
  EXPECT_EQ(server_->requestCount("/v1/agent/identity"), 2u);
}

TEST_F(ServerTest, ARequestIsListedOnceItsAnswerIsDecided) {
  Options o;
  o.autoApproveDevice = false;
  start(std::move(o));
  auto init = cli_->Post("/v1/agent/auth/device", "", "application/json");
  ASSERT_TRUE(init);
  auto device = nlohmann::json::parse(init->body);
  const std::string poll = R"({"device_token":")" + device["device_token"].get<std::string>() + R"("})";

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

}  // namespace
}  // namespace torvane::devcp
