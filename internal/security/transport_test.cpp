#include "internal/security/transport.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/hooks.hpp"
#include "internal/base/text.hpp"
#include "tools/devcp/devcp.hpp"

namespace torvane::security {
namespace {

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devcp::Options o;
    o.dnsNames = {"localhost", "cp.test"};
    auto s = devcp::Server::Start(o);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    roots_.emplace(rootCAsPEMHook, [pem = server_->chain().rootPEM] { return pem; });
  }

  HTTPClient client(std::vector<std::string> pins = {}, Duration timeout = std::chrono::seconds(10)) {
    auto c = NewPinnedHTTPClient(pins, false, timeout, log::Discard());
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : HTTPClient();
  }

  Result<Response> get(const HTTPClient& c, const std::string& path, size_t cap = 1 << 20) {
    auto req = NewRequest("GET", server_->url() + path);
    EXPECT_TRUE(req);
    return c.Do(Context::background(), *req, cap);
  }

  std::unique_ptr<devcp::Server> server_;
  std::optional<ScopedOverride<std::string()>> roots_;
};

TEST_F(TransportTest, PinOnAnyCertificateOfTheChainAccepts) {
  const auto& chain = server_->chain();
  for (const auto& pin : {chain.leafPin, chain.intermediatePin, chain.rootPin}) {
    auto resp = get(client({"sha256/" + std::string(44, 'A').substr(0, 43) + "=", pin}), "/v1/agent/config");
    ASSERT_TRUE(resp) << pin << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 401);  // reached the server: no token
  }
}

TEST_F(TransportTest, PinMismatchNamesTheLeafPinWhichThenWorks) {
  std::string other = "sha256/" + text::base64Encode(std::string(32, 'B'));
  auto resp = get(client({other}), "/v1/agent/config");
  ASSERT_FALSE(resp);
  const std::string want = "no certificate in the verified chain matched a configured pin (leaf " +
                           server_->chain().leafPin + ")";
  EXPECT_NE(resp.error().message().find(want), std::string::npos) << resp.error().message();
  EXPECT_EQ(server_->requestCount("/v1/agent/config"), 0u);

  auto again = get(client({server_->chain().leafPin}), "/v1/agent/config");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status, 401);
}

TEST_F(TransportTest, ChainAndNameChecksStayOnWithPins) {
  // A matching pin does not stand in for a trusted chain.
  roots_.reset();
  std::string otherCA;
  {
    auto other = devcp::generateChain({"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(other);
    otherCA = other->rootPEM;
  }
  ScopedOverride untrusted(rootCAsPEMHook, [otherCA] { return otherCA; });
  auto resp = get(client({server_->chain().leafPin}), "/v1/agent/config");
  ASSERT_FALSE(resp);
  EXPECT_EQ(server_->requestCount("/v1/agent/config"), 0u);
}

TEST_F(TransportTest, HostNameMustMatchTheLeaf) {
  ScopedOverride ca(rootCAsPEMHook, [pem = server_->chain().rootPEM] { return pem; });
  ScopedOverride lookup(lookupHostHook, [](const Context&, const std::string&) {
    return Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
  });
  auto c = client();
  auto ok = c.Do(Context::background(), *NewRequest("GET", server_->urlFor("cp.test") + "/x"), 1024);
  ASSERT_TRUE(ok) << ok.error().message();
  auto bad = c.Do(Context::background(), *NewRequest("GET", server_->urlFor("other.test") + "/x"), 1024);
  ASSERT_FALSE(bad);
}

TEST_F(TransportTest, RequestCarriesOnlyWhatWasAsked) {
  auto c = client();
  auto post = NewRequest("POST", server_->url() + "/v1/agent/auth/device");
  ASSERT_TRUE(post);
  auto resp = c.Do(Context::background(), *post, 1 << 20);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  auto seen = server_->requestsTo("/v1/agent/auth/device");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].hasHeader("content-type"));
  EXPECT_FALSE(seen[0].hasHeader("accept"));
  EXPECT_FALSE(seen[0].hasHeader("expect"));
  EXPECT_FALSE(seen[0].hasHeader("authorization"));
  EXPECT_EQ(seen[0].header("content-length"), "0");
  EXPECT_EQ(seen[0].body, "");

  auto json = NewRequest("POST", server_->url() + "/v1/agent/auth/token", std::string(R"({"token":"x"})"));
  json->headers.set("Content-Type", "application/json");
  json->headers.set("X-Test", "1");
  ASSERT_TRUE(c.Do(Context::background(), *json, 1 << 20));
  seen = server_->requestsTo("/v1/agent/auth/token");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-test"), "1");
  EXPECT_EQ(seen[0].body, R"({"token":"x"})");
}

TEST_F(TransportTest, BodyIsCutAtTheCap) {
  server_->setOverride("GET", "/big", {200, std::string(100000, 'z')});
  auto c = client();
  for (size_t cap : {size_t{0}, size_t{1}, size_t{65536}, size_t{99999}, size_t{100000}, size_t{200000}}) {
    auto resp = get(c, "/big", cap);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body.size(), std::min<size_t>(cap, 100000));
    EXPECT_FALSE(resp->bodyError);
  }
}

TEST_F(TransportTest, ConnectionsArePooledUntilClosedIdle) {
  auto c = client();
  ASSERT_TRUE(get(c, "/a"));
  ASSERT_TRUE(get(c, "/b"));
  EXPECT_EQ(c.transport()->dialCount(), 1u);
  c.transport()->closeIdleConnections();
  ASSERT_TRUE(get(c, "/c"));
  EXPECT_EQ(c.transport()->dialCount(), 2u);
}

// An idle connection lasts from one heartbeat to the next when the server keeps it (devcp by
// default keeps it longer than the HTTP library's few seconds); one the server closed while
// idle is replaced by a fresh dial, and the request does not fail.
TEST_F(TransportTest, IdleConnectionIsReusedOrRedialledWhenTheServerClosedIt) {
  struct Case {
    const char* name;
    std::optional<Duration> serverKeepAlive;  // none: devcp's default
    size_t wantDials;
  };
  for (const Case& tc : {Case{"kept", std::nullopt, 1}, Case{"closed by the server", std::chrono::seconds(1), 2}}) {
    SCOPED_TRACE(tc.name);
    devcp::Options o;
    o.dnsNames = {"localhost", "cp.test"};
    if (tc.serverKeepAlive) o.idleKeepAlive = *tc.serverKeepAlive;
    server_->Stop();
    auto s = devcp::Server::Start(o);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    roots_.reset();
    roots_.emplace(rootCAsPEMHook, [pem = server_->chain().rootPEM] { return pem; });

    auto c = client();
    auto first = get(c, "/a");
    ASSERT_TRUE(first) << first.error().message();
    // Longer than the library's default keep-alive (and the short one above) allow.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto second = get(c, "/b");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(c.transport()->dialCount(), tc.wantDials);
  }
}

TEST_F(TransportTest, ContextEndsTheExchange) {
  server_->setOverride("GET", "/slow", {200, "late", "text/plain", std::chrono::seconds(30)});
  auto c = client({}, Duration::zero());
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([&, cancel = cancel] {
    server_->waitEventConnections(1, std::chrono::milliseconds(300));  // a short pause
    cancel();
  });
  auto resp = c.Do(ctx, *NewRequest("GET", server_->url() + "/slow"), 1024);
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errors::is(resp.error(), ErrCanceled)) << resp.error().message();
  EXPECT_TRUE(resp.error().message().starts_with("Get \"https://127.0.0.1:")) << resp.error().message();
}

TEST_F(TransportTest, ClientTimeoutBoundsTheExchange) {
  server_->setOverride("GET", "/slow", {200, "late", "text/plain", std::chrono::seconds(30)});
  auto resp = get(client({}, std::chrono::milliseconds(200)), "/slow");
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errors::is(resp.error(), ErrDeadlineExceeded)) << resp.error().message();
}

TEST_F(TransportTest, StreamedBodyReadsLinesAndStopsWhenClosed) {
  auto token = server_->issueAccessToken();
  auto c = client({}, Duration::zero());
  auto req = NewRequest("GET", server_->url() + "/v1/agent/events");
  req->headers.set("Authorization", "Bearer " + token);
  auto s = c.Stream(Context::background(), *req);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->status, 200);
  EXPECT_EQ(s->headers.get("content-type"), "text/event-stream");
  ASSERT_TRUE(server_->waitEventConnections(1, std::chrono::seconds(10)));

  server_->pushEvents("event: hello\r\ndata: one\n\n");
  LineReader lines(*s->body, 64);
  for (std::string want : {"event: hello", "data: one", ""}) {
    auto line = lines.next();
    ASSERT_TRUE(line && *line) << (line ? "end" : line.error().message());
    EXPECT_EQ(**line, want);
  }
  // A close from another thread ends a pending read at once.
  std::thread closer([&] { EXPECT_TRUE(s->body->close()); });
  auto line = lines.next();
  closer.join();
  ASSERT_FALSE(line);
  EXPECT_TRUE(errors::is(line.error(), ErrBodyClosed));
}

TEST_F(TransportTest, RefusedDialReadsLikeGo) {
  int port = server_->port();
  server_->Stop();
  auto c = client();
  auto resp = c.Do(Context::background(), *NewRequest("GET", "https://127.0.0.1:" + std::to_string(port) + "/"), 10);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"https://127.0.0.1:" + std::to_string(port) + "/\": dial tcp 127.0.0.1:" +
                                        std::to_string(port) + ": connect: connection refused");
}

TEST(NewRequest, ChecksTheURL) {
  EXPECT_TRUE(NewRequest("GET", "https://cp.test/v1/agent/config?agent_id=a"));
  EXPECT_FALSE(NewRequest("GET", "cp.test/v1"));
  EXPECT_FALSE(NewRequest("GET", "ftp://cp.test/"));
  EXPECT_FALSE(NewRequest("GET", "https://"));
}

TEST(ServerReturned, CarriesTheStatusBesideTheText) {
  const Error sentinel("decoded from the body");
  const Error plain = serverReturned(403, "no");
  const Error decoded = serverReturned(400, "{}", sentinel);
  EXPECT_EQ(plain.message(), "server returned 403: no");
  EXPECT_EQ(plain.httpStatus(), 403);
  EXPECT_EQ(decoded.message(), "server returned 400: {}");
  EXPECT_EQ(decoded.httpStatus(), 400);
  EXPECT_TRUE(errors::is(decoded, sentinel));
  EXPECT_EQ(wrap("fetch", wrap("execute", plain)).httpStatus(), 403);
}

TEST(ServerReturned, CutsLongBodies) {
  EXPECT_EQ(serverReturned(500, "boom").message(), "server returned 500: boom");
  std::string big(10 << 20, 'x');
  auto msg = serverReturned(502, big).message();
  EXPECT_TRUE(msg.starts_with("server returned 502: xxxx"));
  EXPECT_LT(msg.size(), kErrorBodyLimit + 100);
  EXPECT_TRUE(msg.ends_with("(10485760 bytes in all)"));
  // Never splits a UTF-8 sequence.
  std::string utf(kErrorBodyLimit - 1, 'a');
  utf += "\xc3\xa9tail";
  EXPECT_TRUE(bodyForError(utf + std::string(100, 'b')).starts_with(std::string(kErrorBodyLimit - 1, 'a') + "..."));
}

TEST(SplitHostPort, MatchesGo) {
  EXPECT_EQ(*platform::splitHostPort("cp.test:443"), std::make_pair(std::string("cp.test"), std::string("443")));
  EXPECT_EQ(*platform::splitHostPort("[::1]:8443"), std::make_pair(std::string("::1"), std::string("8443")));
  EXPECT_FALSE(platform::splitHostPort("cp.test"));
  EXPECT_FALSE(platform::splitHostPort("::1:443"));
  EXPECT_EQ(platform::joinHostPort("::1", "53"), "[::1]:53");
}

}  // namespace
}  // namespace torvane::security
