// The kill switch against the real firewall layer, inside the tunnel lab's agent namespace:
// what passes and what is refused while it is raised, that lowering it (or the next start,
// after a run that died raised) leaves nothing behind, and that replacing its allow rules
// never opens the block, even for an instant.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/fd.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"
#include "internal/killswitch/killswitch.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/firewall.hpp"
#include "internal/platform/nft.hpp"
#include "internal/wg/manager.hpp"
#include "tests/netns/netns.hpp"

namespace torvane {
namespace {

using netns::TunnelLab;

// IPv6 on the agent's link, which the tunnel lab leaves without: the gateway namespace routes
// for the agent and holds a public IPv6 endpoint, reached only after neighbour discovery
// found the router.
constexpr const char* kAgentLanAddr6 = "fd77::2";
constexpr const char* kRouterAddr6 = "fd77::1";
constexpr const char* kGatewayPublicAddr6 = "2001:db8:51::1";
// Not the gateway engine's port, which it holds on IPv6 as well.
constexpr uint16_t kEndpointPort6 = 51821;

// The control plane's stand-in: the lab's second router address, in the gateway namespace.
constexpr const char* kControlPlaneAddr = TunnelLab::kAltRouterAddr;
constexpr const char* kOtherAddr = TunnelLab::kRouterAddr;

sockaddr_in sockaddrOf(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// The firewall's verdict on one UDP datagram: 0 when it left, else the errno (EPERM when
// the output hook dropped it).
int udpVerdict(const std::string& ip, uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errno;
  auto sa = sockaddrOf(ip, port);
  const char byte = 'x';
  if (::sendto(fd.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return errno;
  return 0;
}

// The verdict on a TCP connection attempt: the connection's outcome, where a SYN that the
// firewall drops shows as EPERM or as ETIMEDOUT after 1.5 s (nothing in the lab drops
// otherwise, and every address probed answers a SYN at once, with a reset at least).
int tcpVerdict(const std::string& ip, uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errno;
  auto sa = sockaddrOf(ip, port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, 1500) <= 0) return ETIMEDOUT;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

bool blocked(int verdict) { return verdict == EPERM || verdict == ETIMEDOUT; }

sockaddr_in6 sockaddrOf6(const std::string& ip, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  ::inet_pton(AF_INET6, ip.c_str(), &sa.sin6_addr);
  return sa;
}

int udpVerdict6(const std::string& ip, uint16_t port) {
  Fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errno;
  auto sa = sockaddrOf6(ip, port);
  const char byte = 'x';
  if (::sendto(fd.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return errno;
  return 0;
}

// A UDP socket on the gateway's IPv6 endpoint, made in the gateway namespace: it counts
// what arrives, which a sender's verdict cannot tell while the neighbour is still unknown
// (the kernel queues the datagram and drops it quietly when discovery fails).
struct EndpointReceiver6 {
  Fd fd;
  int received = 0;

  Status open(const std::string& ns) {
    return netns::inNamespace(ns, [&]() -> Status {
      fd = Fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd.valid()) return fail(systemError("socket", errno));
      auto sa = sockaddrOf6(kGatewayPublicAddr6, kEndpointPort6);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(systemError("bind", errno));
      return ok();
    });
  }
  // Sends `count` datagrams from the agent's namespace; true when all arrive within 5 s.
  ::testing::AssertionResult allArrive(int count) {
    received = 0;
    // An entry learnt earlier would hide the discovery that the switch has to let through.
    (void)netns::ip({"-6", "neigh", "flush", "dev", "lan0"});
    for (int i = 0; i < count; ++i) {
      if (int v = udpVerdict6(kGatewayPublicAddr6, kEndpointPort6); v != 0) {
        return ::testing::AssertionFailure() << "send " << i + 1 << ": " << std::strerror(v);
      }
    }
    auto arrived = torvane::testing::eventually(
        [&] {
          char buf[16];
          while (::recv(fd.get(), buf, sizeof buf, 0) > 0) ++received;
          return received >= count;
        },
        std::chrono::seconds(5));
    if (arrived) return arrived;
    return ::testing::AssertionFailure() << received << " of " << count << " datagrams arrived";
  }
};

// A loopback listener, so that "loopback passes" means a completed connection.
struct LoopbackListener {
  Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  LoopbackListener() {
    auto sa = sockaddrOf("127.0.0.1", 0);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd.get(), 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
};

bool ourTableExists() {
  auto tables = netns::run("nft", {"list", "tables"});
  const bool listed = tables && tables->find("torvane_firewall") != std::string::npos;
  // A delete trusts the kernel's own answer and skips nft when it says there is no table.
  auto asked = platform::nftTableExists(platform::firewall::kTable);
  EXPECT_TRUE(asked) << asked.error().message();
  if (asked) {
    EXPECT_EQ(*asked, listed) << "the kernel's answer differs from nft's listing";
  }
  return listed;
}

struct MemLog {
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  log::LoggerPtr logger = std::make_shared<log::Logger>(log::kDebug, lines);
  ~MemLog() {
    if (::testing::Test::HasFailure()) std::cout << "--- agent log ---\n" << lines->text();
  }
};

std::shared_ptr<killswitch::KillSwitch> raisedSwitch(const MemLog& log) {
  auto ks = killswitch::NewKillSwitch(log.logger);
  EXPECT_TRUE(ks->UpdateGatewayEndpoints({TunnelLab::kGatewayPublicAddr}));
  ks->SetControlPlaneHost(fmt::format("https://{}:8443/", kControlPlaneAddr));
  auto st = ks->Enable();
  EXPECT_TRUE(st) << st.error().message();
  return ks;
}

void raisedAndLowered() {
  MemLog log;
  LoopbackListener lo;
  auto ks = raisedSwitch(log);
  ASSERT_TRUE(ks->IsEnabled());
  EXPECT_TRUE(log.lines->contains("DNS on port 53 stays allowed to any address"));

  struct Probe {
    std::string what;
    std::function<int()> verdict;
    bool passes;
  };
  const std::vector<Probe> probes = {
      {"UDP to the gateway endpoint", [] { return udpVerdict(TunnelLab::kGatewayPublicAddr, 51820); }, true},
      {"TCP to the control plane", [] { return tcpVerdict(kControlPlaneAddr, 8443); }, true},
      {"TCP to loopback", [&] { return tcpVerdict("127.0.0.1", lo.port); }, true},
      {"UDP DNS to any address", [] { return udpVerdict(kOtherAddr, 53); }, true},
      {"TCP DNS to any address", [] { return tcpVerdict(kOtherAddr, 53); }, true},
      {"TCP to another address", [] { return tcpVerdict(kOtherAddr, 80); }, false},
      {"UDP to another address", [] { return udpVerdict(kOtherAddr, 9); }, false},
      {"TCP to the gateway endpoint", [] { return tcpVerdict(TunnelLab::kGatewayPublicAddr, 51820); }, false},
  };
  for (const auto& p : probes) {
    const int v = p.verdict();
    EXPECT_EQ(!blocked(v), p.passes) << p.what << ": " << std::strerror(v);
  }

  ASSERT_TRUE(ks->Disable());
  EXPECT_FALSE(ks->IsEnabled());
  for (const auto& p : probes) {
    const int v = p.verdict();
    EXPECT_FALSE(blocked(v)) << "lowered, " << p.what << ": " << std::strerror(v);
  }
  EXPECT_FALSE(ourTableExists()) << "lowering leaves no table";
}

void leftoversRemovedAtStart() {
  MemLog log;
  {
    // A run that dies raised: nothing lowers the switch.
    auto ks = raisedSwitch(log);
    ASSERT_TRUE(ks->IsEnabled());
  }
  ASSERT_TRUE(ourTableExists());
  ASSERT_TRUE(blocked(tcpVerdict(kOtherAddr, 80)));
  // A start that keeps them reads from nftables whether any are there.
  EXPECT_TRUE(killswitch::NewKillSwitch(log.logger, killswitch::Leftovers::keepUntilEnable)->HoldsKeptRules());
  auto next = killswitch::NewKillSwitch(log.logger);
  EXPECT_FALSE(next->IsEnabled());
  EXPECT_FALSE(ourTableExists()) << "the next start deletes what the last one left";
  EXPECT_FALSE(blocked(tcpVerdict(kOtherAddr, 80)));
  EXPECT_FALSE(killswitch::NewKillSwitch(log.logger, killswitch::Leftovers::keepUntilEnable)->HoldsKeptRules())
      << "kept rules claimed where none is";
}

void replacingNeverOpensTheBlock() {
  MemLog log;
  auto ks = raisedSwitch(log);
  ASSERT_TRUE(ks->IsEnabled());
  std::atomic<bool> stop{false};
  std::atomic<int> probes{0}, leaks{0};
  // The sender ends with the replacements, or at its own limit should one of them hang.
  const auto senderLimit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::thread prober([&] {
    while (!stop.load() && std::chrono::steady_clock::now() < senderLimit) {
      if (udpVerdict(kOtherAddr, 9) != EPERM) ++leaks;
      ++probes;
    }
  });
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    const std::string gw = fmt::format("198.51.100.{}", 2 + i % 2);
    EXPECT_TRUE(ks->UpdateGatewayEndpoints({TunnelLab::kGatewayPublicAddr, gw}));
    EXPECT_TRUE(ks->UpdateControlPlaneIPs({kControlPlaneAddr, fmt::format("192.0.2.{}", 1 + i % 2)}));
  }
  stop = true;
  prober.join();
  std::cout << fmt::format("[agent] {} probe rounds during {} rule replacements\n", probes.load(), 2 * kRounds);
  EXPECT_GT(probes.load(), 0);
  EXPECT_EQ(leaks.load(), 0) << "traffic got past the block while a rule was replaced";
  EXPECT_NE(udpVerdict(TunnelLab::kGatewayPublicAddr, 51820), EPERM) << "the replaced gateway rule is in force";
  ASSERT_TRUE(ks->Disable());
}

// Replacing an allow rule never refuses the addresses that stay in it: a steady stream to a
// gateway, the control plane and the sign-in page that remain is let out at every instant
// while their rules are made anew, as every configuration apply does.
void replacingKeepsTheRemainingAddressesOpen() {
  MemLog log;
  auto ks = raisedSwitch(log);
  ASSERT_TRUE(ks->IsEnabled());
  constexpr const char* kSignInPageAddr = kOtherAddr;
  ASSERT_TRUE(ks->UpdateSignInPageIPs({kSignInPageAddr}));
  struct Target {
    std::string what;
    std::string ip;
    uint16_t port;
    std::atomic<int> refused{0};
  };
  std::array<Target, 3> targets{{{"gateway", TunnelLab::kGatewayPublicAddr, 51820},
                                 {"control plane", kControlPlaneAddr, 8443},
                                 {"sign-in page", kSignInPageAddr, 9}}};
  for (auto& t : targets) ASSERT_EQ(udpVerdict(t.ip, t.port), 0) << t.what << " before any replacement";

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  // The sender ends with the replacements, or at its own limit should one of them hang.
  const auto senderLimit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::thread stream([&] {
    while (!stop.load() && std::chrono::steady_clock::now() < senderLimit) {
      for (auto& t : targets) {
        if (udpVerdict(t.ip, t.port) == EPERM) ++t.refused;
      }
      ++sent;
    }
  });
  constexpr int kRounds = 30;
  for (int i = 0; i < kRounds; ++i) {
    const std::string other = fmt::format("198.51.100.{}", 2 + i % 2);
    EXPECT_TRUE(ks->UpdateGatewayEndpoints({TunnelLab::kGatewayPublicAddr, other}));
    EXPECT_TRUE(ks->UpdateControlPlaneIPs({kControlPlaneAddr, other}));
    EXPECT_TRUE(ks->UpdateSignInPageIPs({kSignInPageAddr, other}));
  }
  stop = true;
  stream.join();
  std::cout << fmt::format("[agent] {} rounds of datagrams during {} rule replacements\n", sent.load(), 3 * kRounds);
  EXPECT_GT(sent.load(), kRounds) << "the stream hardly ran";
  for (const auto& t : targets) {
    EXPECT_EQ(t.refused.load(), 0) << "datagrams to the remaining " << t.what << " were refused";
  }
  ASSERT_TRUE(ks->Disable());
}

// The agent's own tunnel, to the lab's gateway, carries traffic while the switch is raised.
void tunnelFlowsWhileRaised() {
  MemLog log;
  const std::string iface = netns::param("agent_iface");
  const std::string gwKey = netns::param("gw_public_key");
  auto m = wg::NewManagerDualStack(iface, netns::param("agent_private_key"), TunnelLab::kAgentTunnelCIDR, "", 0,
                                   log.logger);
  ASSERT_TRUE(m) << m.error().message();
  auto& mgr = **m;
  ASSERT_TRUE(mgr.Setup());
  auto synced = mgr.SyncPeers(
      {{gwKey, wg::PeerConfig{gwKey, netns::param("gw_endpoint"), {"10.99.0.1/32", TunnelLab::kBehindNet}, 25}}});
  ASSERT_TRUE(synced) << synced.error().message();

  auto ks = killswitch::NewKillSwitch(log.logger);
  ks->SetTunnelInterface(iface);
  ASSERT_TRUE(ks->UpdateGatewayEndpoints({TunnelLab::kGatewayPublicAddr}));
  auto st = ks->Enable();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(netns::ping(TunnelLab::kBehindAddr)) << "no ping through the tunnel while raised";
  EXPECT_TRUE(blocked(tcpVerdict(kOtherAddr, 80))) << "outside the tunnel the block stands";
  ASSERT_TRUE(ks->Disable());
  (void)mgr.Close();
}

// An allowed IPv6 endpoint is reached while the switch is raised: the neighbour discovery in
// front of it passes, while other IPv6 traffic is blocked.
void ipv6EndpointWhileRaised() {
  MemLog log;
  EndpointReceiver6 gw;
  ASSERT_TRUE(gw.open(netns::param("gw_ns")));
  auto ks = killswitch::NewKillSwitch(log.logger);
  ASSERT_TRUE(ks->UpdateGatewayEndpoints({TunnelLab::kGatewayPublicAddr, kGatewayPublicAddr6}));
  auto st = ks->Enable();
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_TRUE(gw.allArrive(5)) << "raised";
  EXPECT_TRUE(blocked(udpVerdict6(kRouterAddr6, 9))) << "other IPv6 traffic is blocked";
  EXPECT_FALSE(blocked(udpVerdict(TunnelLab::kGatewayPublicAddr, 51820))) << "IPv4 endpoint";

  ASSERT_TRUE(ks->Disable());
  EXPECT_TRUE(gw.allArrive(3)) << "lowered";
}

// Gives the lab's agent link IPv6: addresses without duplicate detection (nothing else is on
// the link), and the agent's default route through the gateway namespace.
Status addIPv6(TunnelLab& lab) {
  auto& t = lab.topo;
  for (const auto& step : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {lab.agentNs, {"-6", "addr", "add", fmt::format("{}/64", kAgentLanAddr6), "dev", "lan0", "nodad"}},
           {lab.gatewayNs, {"-6", "addr", "add", fmt::format("{}/64", kRouterAddr6), "dev", "lan0", "nodad"}},
           {lab.gatewayNs, {"-6", "addr", "add", fmt::format("{}/128", kGatewayPublicAddr6), "dev", "lo"}},
           {lab.agentNs, {"-6", "route", "add", "default", "via", kRouterAddr6, "dev", "lan0"}},
       }) {
    if (auto st = t.ipIn(step.first, step.second); !st) return fail(wrap("ipv6 on the agent link", st.error()));
  }
  return ok();
}

void runAgentSide(bool withIPv6 = false) {
  auto lab = netns::buildTunnelLab();
  ASSERT_TRUE(lab) << lab.error().message();
  auto params = (*lab)->agentParams();
  if (withIPv6) {
    auto st = addIPv6(**lab);
    ASSERT_TRUE(st) << st.error().message();
    params["gw_ns"] = (*lab)->gatewayNs;
  }
  auto r = (*lab)->topo.runAgent((*lab)->agentNs, params);
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& line : text::split(r->output, "\n")) {
    if (line.starts_with("[agent]")) std::cout << line << "\n";
  }
  EXPECT_EQ(r->exitCode, 0) << "agent side failed:\n" << r->output;
}

TEST(KillSwitchNetns, RaisedAllowsOnlyItsRulesAndLoweredAllowsEverything) {
  if (netns::inAgentRole()) return raisedAndLowered();
  TORVANE_NETNS_REQUIRE();
  runAgentSide();
}

TEST(KillSwitchNetns, AnAllowedIPv6EndpointIsReachedWhileRaised) {
  if (netns::inAgentRole()) return ipv6EndpointWhileRaised();
  TORVANE_NETNS_REQUIRE();
  runAgentSide(true);
}

TEST(KillSwitchNetns, RulesLeftByAKilledRunAreRemovedAtTheNextStart) {
  if (netns::inAgentRole()) return leftoversRemovedAtStart();
  TORVANE_NETNS_REQUIRE();
  runAgentSide();
}

TEST(KillSwitchNetns, ReplacingAllowRulesNeverLetsTrafficPastTheBlock) {
  if (netns::inAgentRole()) return replacingNeverOpensTheBlock();
  TORVANE_NETNS_REQUIRE();
  runAgentSide();
}

TEST(KillSwitchNetns, ReplacingAllowRulesKeepsTheRemainingAddressesOpen) {
  if (netns::inAgentRole()) return replacingKeepsTheRemainingAddressesOpen();
  TORVANE_NETNS_REQUIRE();
  runAgentSide();
}

TEST(KillSwitchNetns, TheAgentsOwnTunnelStillCarriesTrafficWhileRaised) {
  if (netns::inAgentRole()) return tunnelFlowsWhileRaised();
  TORVANE_NETNS_REQUIRE();
  runAgentSide();
}

}  // namespace
}  // namespace torvane
