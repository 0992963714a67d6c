// DNS takeover end to end: wardend in the lab's agent namespace runs its local DNS proxy on
// 127.0.0.1 in front of the gateway's resolver (the lab's dnsmasq on gateway 1's tunnel
// address), so a name of the private zone resolves through the proxy and the tunnel, and a
// name the gateway blocks comes back as the sinkhole. Root only; skips elsewhere.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "tests/lab/lab.hpp"

namespace torvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 60s;

class DNSTakeover : public ::testing::Test {
 protected:
  void SetUp() override {
    TORVANE_NETNS_REQUIRE();
    if (!process::lookPath("dig") || !process::lookPath("dnsmasq")) {
      GTEST_SKIP() << "needs dig and dnsmasq (scripts/setup installs them)";
    }
    lab::Options o;
    o.wardendPath = WARDEND_PATH;
    o.resolver = true;
    o.heartbeatIntervalSec = 2;
    auto built = lab::Lab::build(o);
    ASSERT_TRUE(built) << built.error().message();
    lab_ = std::move(*built);
    ASSERT_TRUE(lab_->startAgent());
    auto st = lab::Lab::waitFor([&] { return lab_->pingBehindOnce(500ms); }, kLimit,
                                "wardend to carry a ping to the host behind the gateway", 200ms);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  }

  // dig in the agent namespace; its output, or the error text.
  std::string dig(const std::vector<std::string>& args) {
    std::vector<std::string> all{"+tries=1", "+time=3"};
    all.insert(all.end(), args.begin(), args.end());
    auto out = lab_->inAgent("dig", all, 15s);
    return out ? *out : out.error().message();
  }
  std::string resolverLog() {
    auto text = files::readFile(lab_->logDir() + "/resolver.out", 1 << 22);
    return text ? *text : "";
  }

  std::unique_ptr<lab::Lab> lab_;
};

TEST_F(DNSTakeover, PrivateNameResolvesThroughTheProxyAndTheTunnel) {
  // The proxy starts with the configuration's DNS apply, which may follow the first ping.
  std::string answer;
  auto st = lab::Lab::waitFor(
      [&] {
        answer = dig({"@127.0.0.1", "+short", lab::Lab::kPrivateName});
        return text::trimSpace(answer) == lab::Lab::kPrivateNameAddr;
      },
      kLimit, "the local proxy to answer the private name", 500ms);
  ASSERT_TRUE(st) << st.error().message() << "\nlast answer: " << answer << "\n" << lab_->trail();

  // The gateway's resolver saw the query from the agent's tunnel address: it came through
  // the tunnel, not over the lab's network.
  auto status = lab_->agentStatus();
  ASSERT_TRUE(status) << status.error().message();
  const std::string tunnelIP = status->TunnelIP.substr(0, status->TunnelIP.find('/'));
  ASSERT_FALSE(tunnelIP.empty());
  auto line = lab::lastLineWith(resolverLog(), {fmt::format("query[A] {} from {}", lab::Lab::kPrivateName, tunnelIP)});
  EXPECT_TRUE(line) << "the resolver never saw the query from " << tunnelIP << ":\n" << lab::tailLines(resolverLog());

  // A name outside the private zone is unknown there, and the proxy passes that on.
  EXPECT_NE(dig({"@127.0.0.1", std::string("nope.") + lab::Lab::kPrivateName}).find("status: NXDOMAIN"),
            std::string::npos);
}

TEST_F(DNSTakeover, ABlockedNameAnswersWithTheSinkhole) {
  const std::string blocked = std::string("ads.") + lab::Lab::kBlockedZone;
  std::string answer;
  auto st = lab::Lab::waitFor(
      [&] {
        answer = dig({"@127.0.0.1", "+short", blocked, "A"});
        return text::trimSpace(answer) == "127.0.0.1";
      },
      kLimit, "the local proxy to answer a blocked name with the sinkhole", 500ms);
  ASSERT_TRUE(st) << st.error().message() << "\nlast answer: " << answer << "\n" << lab_->trail();
  EXPECT_EQ(text::trimSpace(dig({"@127.0.0.1", "+short", blocked, "AAAA"})), "::1");
}

}  // namespace
}  // namespace torvane
