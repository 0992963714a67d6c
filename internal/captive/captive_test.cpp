#include "internal/captive/captive.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "internal/base/testing.hpp"

namespace torvane::captive {
namespace {

// A loopback server answering each path the way an endpoint or a portal would.
class ProbeServer {
 public:
  ProbeServer() {
    srv_.Get("/204", [this](const httplib::Request&, httplib::Response& res) { count(), res.status = 204; });
    srv_.Get("/200-body", [this](const httplib::Request&, httplib::Response& res) {
      count();
      res.set_content("<html>Sign in to the hotel network</html>", "text/html");
    });
    srv_.Get("/302", [this](const httplib::Request&, httplib::Response& res) {
      count();
      res.status = 302;
      res.set_header("Location", "http://127.0.0.1:1/portal");
    });
    srv_.Get("/404", [this](const httplib::Request&, httplib::Response& res) { count(), res.status = 404; });
    srv_.Get("/500", [this](const httplib::Request&, httplib::Response& res) { count(), res.status = 500; });
    srv_.Get("/expected", [this](const httplib::Request&, httplib::Response& res) {
      count();
      res.set_content("  Microsoft Connect Test\r\n", "text/plain");
    });
    srv_.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      count();
      res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    EXPECT_TRUE(testing::eventually([&] { return srv_.is_running(); }));
  }
  ~ProbeServer() {
    srv_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_.load(); }

 private:
  void count() { ++requests_; }
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

// A loopback port that nothing listens on.
std::string deadURL() { return "http://127.0.0.1:1/generate_204"; }

class CaptiveTest : public ::testing::Test {
 protected:
  ProbeServer server;
  std::vector<probeURL> saved = probeURLs;
  ~CaptiveTest() override { probeURLs = saved; }

  bool detect(const std::string& first, const std::string& second) {
    probeURLs = {{first, ""}, {second, "Microsoft Connect Test"}};
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10));
    bool portal = Detect(ctx);
    cancel();
    return portal;
  }
};

TEST_F(CaptiveTest, AnswersOfTheTwoProbes) {
  struct Case {
    std::string first, second;
    bool portal;
    int requests;  // how many reached the server
  };
  const std::vector<Case> cases = {
      {"/204", "/expected", false, 1},       // decisive at once, probe 2 not sent
      {"/200-body", "/expected", true, 1},   // a page in place of 204
      {"/302", "/expected", true, 1},        // a redirect is examined, not followed
      {"", "/expected", false, 1},           // probe 1 unreachable, probe 2 as expected
      {"/404", "/500", false, 2},            // nothing decisive
      {"", "", false, 0},                    // nothing answers at all
      {"/404", "/200-body", true, 2},        // probe 2 answered by a portal
      {"/404", "/big", true, 2},             // a long page is read only in part
  };
  for (const auto& c : cases) {
    const int before = server.requests();
    const bool portal = detect(c.first.empty() ? deadURL() : server.url(c.first),
                               c.second.empty() ? deadURL() : server.url(c.second));
    EXPECT_EQ(portal, c.portal) << c.first << " " << c.second;
    EXPECT_EQ(server.requests() - before, c.requests) << c.first << " " << c.second;
  }
}

TEST_F(CaptiveTest, PlainHTTPIsNotedOnce) {
  auto lines = std::make_shared<log::MemoryWriter>();
  auto logger = std::make_shared<log::Logger>(log::kDebug, lines);
  probeURLs = {{server.url("/204"), ""}};
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10));
    EXPECT_FALSE(Detect(ctx, logger));
    cancel();
  }
  const std::string text = lines->text();
  const std::string line = "captive portal probes use plain HTTP";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << "logged more than once";
  EXPECT_NE(text.find("WARN"), std::string::npos);
}

TEST_F(CaptiveTest, BodiesAreReadOnlyToTheCap) {
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10));
  auto a = getProbe(ctx, server.url("/big"), probeTimeout);
  cancel();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body.size(), maxProbeBody);
}

TEST(CaptiveClassify, Table) {
  const probeURL p204{"u", ""}, p200{"u", "Microsoft Connect Test"};
  struct Case {
    const probeURL* probe;
    long status;
    std::string body;
    bool portal, decisive;
  };
  const std::vector<Case> cases = {
      {&p204, 204, "", false, true},   {&p204, 200, "", true, true},     {&p204, 301, "", true, true},
      {&p204, 307, "", true, true},    {&p204, 404, "", false, false},   {&p200, 200, " Microsoft Connect Test\n", false, true},
      {&p200, 200, "other", true, true}, {&p200, 204, "", false, false}, {&p200, 500, "", false, false},
  };
  for (const auto& c : cases) {
    auto r = classifyProbe(*c.probe, c.status, c.body);
    EXPECT_EQ(r.portal, c.portal) << c.status << " " << c.body;
    EXPECT_EQ(r.decisive, c.decisive) << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace torvane::captive
