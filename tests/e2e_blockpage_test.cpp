// The block page server as the agent runs it (the page on 127.0.0.1:19532, sinkholes on
// ports 80 and 443 of 127.0.0.1 and ::1), inside a network namespace of its own, asked by
// a real HTTP client (curl) for a name the DNS proxy reported as blocked.
#include <gtest/gtest.h>

#include "internal/base/process.hpp"
#include "internal/blockpage/server.hpp"
#include "internal/platform/sockets.hpp"
#include "tests/netns/netns.hpp"

namespace torvane {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

class BlockPageInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns::unavailableReason()) GTEST_SKIP() << "network-namespace test skipped: " << *why;
    if (!process::lookPath("curl")) GTEST_SKIP() << "needs curl";
    topo = std::make_unique<netns::Topology>();
    auto made = topo->addNamespace("page");
    ASSERT_TRUE(made) << made.error().message();
    ns = *made;
    // Threads the server starts from here serve in the namespace.
    auto st = netns::inNamespace(ns, [&]() -> Status {
      server = blockpage::Server::NewServer();
      return server->Start();
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    if (server) {
      EXPECT_TRUE(server->Stop());
    }
    server.reset();
    topo.reset();
  }

  // curl inside the namespace; a failed transfer is an error.
  Result<std::string> curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"netns", "exec", ns, "curl", "-sS", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return netns::run("ip", argv, 30s);
  }

  // Connects to at inside the namespace and reads: the bytes the server sent before it
  // closed, or an error when the connection could not be made or was not closed.
  Result<size_t> bytesBeforeClose(const std::string& at) {
    Result<size_t> got = fail("not run");
    auto st = netns::inNamespace(ns, [&]() -> Status {
      auto intr = platform::NetInterrupt::make();
      if (!intr) return fail(intr.error());
      auto addr = platform::AddrPort::parse(at);
      if (!addr) return fail(addr.error());
      const auto deadline = platform::NetClock::now() + 5s;
      auto conn = platform::TcpStream::dial(*addr, deadline, *intr);
      if (!conn) return fail(conn.error());
      size_t n = 0;
      uint8_t b[1];
      for (;;) {
        auto r = conn->readFull(b, deadline, *intr);
        if (!r) {
          if (!platform::TcpStream::isEOF(r.error())) return fail(r.error());
          got = n;
          return ok();
        }
        n++;
      }
    });
    if (!st) return fail(st.error());
    return got;
  }

  std::unique_ptr<netns::Topology> topo;
  std::string ns;
  std::shared_ptr<blockpage::Server> server;
};

// The browser, sent to the loopback by the DNS proxy's answer, asks the sinkhole for the
// blocked name and gets the page with the block's details, over IPv4 and IPv6.
TEST_F(BlockPageInNamespace, SinkholeServesThePageForTheBlockedName) {
  server->RecordBlockNotice({"Blocked.Example.", "CF-7Q2", "phishing_and_fraud", "category", {}});
  for (const char* addr : {"127.0.0.1", "[::1]"}) {
    auto page = curl({"-i", "--resolve", std::string("blocked.example:80:") + addr, "http://blocked.example/login?next=%2F"});
    ASSERT_TRUE(page) << addr << ": " << page.error().message();
    EXPECT_TRUE(has(*page, "HTTP/1.1 200")) << *page;
    EXPECT_TRUE(has(*page, "Content-Type: text/html; charset=utf-8")) << *page;
    EXPECT_TRUE(has(*page, "Cache-Control: no-store")) << *page;
    EXPECT_TRUE(has(*page, "<div class=\"domain mono\">blocked.example</div>")) << *page;
    EXPECT_TRUE(has(*page, "<dd>Phishing And Fraud</dd>")) << *page;
    EXPECT_TRUE(has(*page, "This domain is classified as Phishing And Fraud")) << *page;
    EXPECT_TRUE(has(*page, "<dd class=\"mono\">CF-7Q2</dd>")) << *page;
  }
  // Another method and a name with no recorded block: the page without a reference.
  auto other = curl({"-d", "q=1", "--resolve", "other.example:80:127.0.0.1", "http://other.example/"});
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE(has(*other, ">other.example</div>"));
  EXPECT_FALSE(has(*other, "Reference"));
}

// Port 443 of the loopback addresses takes the connection and closes it without a byte, so
// the browser shows a failed connection rather than a certificate warning for the name.
TEST_F(BlockPageInNamespace, HTTPSSinkholeClosesAtOnce) {
  for (const char* at : {"127.0.0.1:443", "[::1]:443"}) {
    auto n = bytesBeforeClose(at);
    ASSERT_TRUE(n) << at << ": " << n.error().message();
    EXPECT_EQ(*n, 0u) << at;
  }
  EXPECT_FALSE(curl({"--resolve", "blocked.example:443:127.0.0.1", "https://blocked.example/"}));
}

TEST_F(BlockPageInNamespace, MainListenerAndStop) {
  auto health = curl({"http://127.0.0.1:19532/health"});
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(*health, "ok");
  auto page = curl({"http://127.0.0.1:19532/blocked?domain=example.com&reason=security_baseline&category=malware"});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(has(*page, "This domain is associated with Malware and is always blocked"));

  ASSERT_TRUE(server->Stop());
  server.reset();
  for (const char* url : {"http://127.0.0.1:19532/health", "http://127.0.0.1/", "http://[::1]/"}) {
    EXPECT_FALSE(curl({url})) << url << " still answers after Stop";
  }
  EXPECT_FALSE(bytesBeforeClose("127.0.0.1:443")) << "port 443 still accepts after Stop";
}

// A sinkhole port already taken (another local web server) leaves that sinkhole out; the
// page and the other listeners still work.
TEST(BlockPageSinkholes, TakenPortIsLeftOut) {
  if (auto why = netns::unavailableReason()) GTEST_SKIP() << "network-namespace test skipped: " << *why;
  if (!process::lookPath("curl")) GTEST_SKIP() << "needs curl";
  netns::Topology topo;
  auto ns = topo.addNamespace("page");
  ASSERT_TRUE(ns) << ns.error().message();
  std::optional<platform::TcpListener> other;
  std::shared_ptr<blockpage::Server> server;
  auto st = netns::inNamespace(*ns, [&]() -> Status {
    auto l = platform::TcpListener::listen(*platform::AddrPort::parse("127.0.0.1:80"));
    if (!l) return fail(l.error());
    other.emplace(std::move(*l));
    server = blockpage::Server::NewServer();
    return server->Start();
  });
  ASSERT_TRUE(st) << st.error().message();
  auto run = [&](const std::string& url) {
    return netns::run("ip", {"netns", "exec", *ns, "curl", "-sS", "--max-time", "10", url}, 30s);
  };
  EXPECT_TRUE(run("http://127.0.0.1:19532/health"));
  auto v6 = run("http://[::1]/");
  EXPECT_TRUE(v6) << v6.error().message();
  EXPECT_TRUE(server->Stop());
}

}  // namespace
}  // namespace torvane
