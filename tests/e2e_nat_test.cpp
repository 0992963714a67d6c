// NAT discovery and hole punching against real peers: coturn as the STUN server in a
// "public" namespace, a NAT namespace between it and the agent whose nftables masquerade
// either keeps the source port (one mapping for every destination), picks a fresh random
// port per destination, or is absent; and a gateway namespace that counts the punch
// datagrams arriving at its candidate address.
//
//   agent ns   lan0 192.168.77.2/24, default via .1; a WireGuard engine holds port 51820
//      |
//   nat ns     lan0 192.168.77.1/24, lan1 198.51.100.254/24, lan2 203.0.113.254/24;
//      |       forwarding; masquerade out of lan1 and lan2 (or none)
//   public ns  lan0 198.51.100.10/24 and .11/24: coturn, STUN only, on both
//   gateway ns lan0 203.0.113.1/24 (the NAT's lan2): the gateway's candidate 203.0.113.1:51820
//
// Without NAT the public and gateway namespaces route the agent's LAN back through the NAT
// namespace, so the agent's own address is what the servers see.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "internal/base/testing.hpp"
#include "internal/log/log.hpp"
#include "internal/nat/egress.hpp"
#include "internal/nat/punch.hpp"
#include "internal/nat/stun_discovery.hpp"
#include "internal/platform/rawsend.hpp"
#include "internal/platform/sockets.hpp"
#include "tests/netns/netns.hpp"

namespace torvane {
namespace {

constexpr const char* kAgentAddr = "192.168.77.2";
constexpr const char* kNatPublicAddr = "198.51.100.254";
constexpr const char* kNatGatewaySideAddr = "203.0.113.254";
constexpr const char* kStunA = "198.51.100.10";
constexpr const char* kStunB = "198.51.100.11";
constexpr const char* kGatewayAddr = "203.0.113.1";
constexpr int kWireGuardPort = 51820;

enum class Mapping { none, keepPort, perDestination };

struct NatLab {
  netns::Topology topo;
  std::string agentNs, natNs, publicNs, gatewayNs;
  std::optional<process::Child> coturn;
  std::string workDir;

  ~NatLab() {
    if (coturn) coturn->terminate(std::chrono::seconds(2));
    if (!workDir.empty()) std::filesystem::remove_all(workDir);
  }
};

Status nftIn(const std::string& ns, const std::string& script) {
  auto path = std::filesystem::temp_directory_path() / ("tv-nat-" + std::to_string(::getpid()) + ".nft");
  {
    std::ofstream f(path);
    f << script;
  }
  auto r = netns::run("ip", {"netns", "exec", ns, "nft", "-f", path.string()});
  std::filesystem::remove(path);
  if (!r) return fail(r.error());
  return ok();
}

Result<std::unique_ptr<NatLab>> buildNatLab(Mapping mapping) {
  auto lab = std::make_unique<NatLab>();
  auto& t = lab->topo;
  for (auto [role, out] : {std::pair{"agent", &lab->agentNs}, {"nat", &lab->natNs}, {"public", &lab->publicNs},
                           {"gateway", &lab->gatewayNs}}) {
    auto ns = t.addNamespace(role);
    if (!ns) return fail(ns.error());
    *out = *ns;
  }
  auto check = [](const Status& st) { return st ? ok() : st; };
  if (auto st = check(t.connect(lab->agentNs, "192.168.77.2/24", lab->natNs, "192.168.77.1/24")); !st) return fail(st.error());
  if (auto st = t.connect(lab->natNs, "198.51.100.254/24", lab->publicNs, "198.51.100.10/24"); !st) return fail(st.error());
  if (auto st = t.connect(lab->natNs, "203.0.113.254/24", lab->gatewayNs, "203.0.113.1/24"); !st) return fail(st.error());
  for (const auto& [ns, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {lab->agentNs, {"route", "add", "default", "via", "192.168.77.1"}},
           {lab->publicNs, {"addr", "add", "198.51.100.11/24", "dev", "lan0"}},
           {lab->publicNs, {"route", "add", "default", "via", kNatPublicAddr}},
           {lab->gatewayNs, {"route", "add", "default", "via", kNatGatewaySideAddr}},
       }) {
    if (auto st = t.ipIn(ns, args); !st) return fail(st.error());
  }
  if (auto st = netns::writeSysctl(lab->natNs, "net/ipv4/ip_forward", "1"); !st) return fail(st.error());
  if (mapping != Mapping::none) {
    const std::string flags = mapping == Mapping::perDestination ? " fully-random" : "";
    if (auto st = nftIn(lab->natNs, "table ip tvnat {\n chain post {\n  type nat hook postrouting priority srcnat;\n"
                                     "  oifname { \"lan1\", \"lan2\" } masquerade" + flags + "\n }\n}\n");
        !st) {
      return fail(st.error());
    }
  }

  lab->workDir = (std::filesystem::temp_directory_path() / ("tv-natlab-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(lab->workDir);
  process::Child::SpawnOptions opts;
  opts.logFile = lab->workDir + "/turnserver.out";
  auto coturn = process::Child::spawn(
      "/usr/sbin/ip", {"netns", "exec", lab->publicNs, "turnserver", "-n", "--stun-only", "-L", kStunA, "-L", kStunB,
                       "-p", "3478", "--no-tls", "--no-dtls", "--no-cli", "--simple-log", "--log-file",
                       lab->workDir + "/turnserver.log", "--pidfile", lab->workDir + "/turnserver.pid"},
      opts);
  if (!coturn) return fail(coturn.error());
  lab->coturn.emplace(std::move(*coturn));
  return lab;
}

// One server's view of the agent, asked from inside the agent namespace.
Result<std::string> discoverFrom(const NatLab& lab, const std::string& server, int port, const std::string& source) {
  Result<std::string> out = fail("not run");
  auto st = netns::inNamespace(lab.agentNs, [&]() -> Status {
    auto found = nat::DiscoverPublicEndpointFrom(server, port, source);
    if (!found) return fail(found.error());
    out = found->endpoint;
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

// coturn takes a moment to listen: ask until it answers (bounded).
Status waitForCoturn(const NatLab& lab) {
  bool up = testing::eventually(
      [&] {
        return discoverFrom(lab, std::string(kStunA) + ":3478", 0, "").has_value() &&
               discoverFrom(lab, std::string(kStunB) + ":3478", 0, "").has_value();
      },
      std::chrono::seconds(20));
  if (!up) return fail("coturn did not answer within 20 s");
  return ok();
}

struct Outcome {
  std::string source;      // the pinned egress source
  std::string endpointA;   // as server A saw the probe port
  std::string endpointB;   // as server B saw it
  std::string natType;
  int probePort = 0;       // the port both probes left from
};

Result<Outcome> discoverAndClassify(const NatLab& lab) {
  Outcome o;
  auto st = netns::inNamespace(lab.agentNs, [&]() -> Status {
    nat::EgressPin pin;
    const std::vector<std::string> servers =
        nat::PreResolveSTUNServers({std::string(kStunA), std::string(kStunB) + ":3478"});
    auto src = pin.SourceFor(servers.front());
    if (!src) return fail("no egress source");
    o.source = src->str();
    auto port = nat::ReserveProbePort();
    if (!port) return fail(port.error());
    auto a = nat::DiscoverPublicEndpointListFrom(servers, *port, o.source);
    if (!a) return fail(a.error());
    auto b = nat::DiscoverPublicEndpointFrom(servers[1], *port, o.source);
    if (!b) return fail(b.error());
    if (a->portFallback || b->portFallback) return fail("the probe port could not be reused");
    o.endpointA = a->endpoint;
    o.endpointB = b->endpoint;
    auto type = nat::DetectNATType(*a, *port, o.source);
    if (!type) return fail(type.error());
    o.natType = *type;
    o.probePort = *port;
    return ok();
  });
  if (!st) return fail(st.error());
  return o;
}

// What coturn's own client reports as the mapped address, asked from the agent namespace.
Result<std::string> stunclientMappedIP(const NatLab& lab) {
  // The client prints the mapped address first and may then keep trying further tests of
  // its own; what it printed within a few seconds is enough.
  auto r = netns::run("ip", {"netns", "exec", lab.agentNs, "timeout", "5", "turnutils_stunclient", "-p", "3478", kStunA},
                      std::chrono::seconds(20));
  const std::string text = r ? *r : r.error().message();
  std::smatch m;
  static const std::regex kReflexive(R"(UDP reflexive addr: ([0-9.]+):[0-9]+)");
  if (!std::regex_search(text, m, kReflexive)) return fail("no reflexive address in: " + text);
  return m[1].str();
}

bool haveCoturn() { return std::filesystem::exists("/usr/bin/turnserver") && std::filesystem::exists("/usr/bin/turnutils_stunclient"); }

class NatDiscovery : public ::testing::TestWithParam<Mapping> {};

TEST_P(NatDiscovery, TheNATTypeFollowsTheMapping) {
  TORVANE_NETNS_REQUIRE();
  if (!haveCoturn()) GTEST_SKIP() << "coturn is not installed";
  auto lab = buildNatLab(GetParam());
  ASSERT_TRUE(lab) << lab.error().message();
  ASSERT_TRUE(waitForCoturn(**lab));

  auto o = discoverAndClassify(**lab);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->source, kAgentAddr);
  const std::string probePort = std::to_string(o->probePort);
  const std::string& natType = o->natType;
  const std::string hostA = o->endpointA.substr(0, o->endpointA.find(':'));
  const std::string portA = o->endpointA.substr(o->endpointA.find(':') + 1);
  const std::string portB = o->endpointB.substr(o->endpointB.find(':') + 1);

  auto crossCheck = stunclientMappedIP(**lab);
  ASSERT_TRUE(crossCheck) << crossCheck.error().message();
  EXPECT_EQ(*crossCheck, hostA) << "coturn's own client sees the same mapped address";

  switch (GetParam()) {
    case Mapping::none:
      EXPECT_EQ(hostA, kAgentAddr);
      EXPECT_EQ(portA, probePort);
      EXPECT_EQ(natType, "public");
      break;
    case Mapping::keepPort:
      EXPECT_EQ(hostA, kNatPublicAddr);
      EXPECT_EQ(portA, probePort);
      EXPECT_EQ(portB, probePort) << "one mapping for every destination";
      EXPECT_EQ(natType, "cone");
      break;
    case Mapping::perDestination:
      EXPECT_EQ(hostA, kNatPublicAddr);
      EXPECT_NE(portA, portB) << "a fresh port per destination";
      EXPECT_NE(portA, probePort);
      EXPECT_EQ(natType, "symmetric");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Mappings, NatDiscovery,
                         ::testing::Values(Mapping::none, Mapping::keepPort, Mapping::perDestination),
                         [](const ::testing::TestParamInfo<Mapping>& p) {
                           switch (p.param) {
                             case Mapping::none: return std::string("NoNAT");
                             case Mapping::keepPort: return std::string("PortKeeping");
                             case Mapping::perDestination: return std::string("PerDestination");
                           }
                           return std::string("unknown");
                         });

// Sends as the WireGuard engine does: from its listen port, which the engine holds.
struct RawPortEngine final : nat::punchEngine {
  Status SendRawUDP(std::span<const uint8_t> payload, const std::string& target) override {
    auto to = platform::AddrPort::parse(target);
    if (!to) return fail(to.error());
    return platform::sendRawUdp(kWireGuardPort, *to, payload);
  }
  int ListenPort() const override { return kWireGuardPort; }
};

TEST(HolePunch, DatagramsFromTheWireGuardPortReachTheGatewaysCandidate) {
  TORVANE_NETNS_REQUIRE();
  auto lab = buildNatLab(Mapping::keepPort);
  ASSERT_TRUE(lab) << lab.error().message();
  // The agent's WireGuard engine holds its port, as during a session.
  auto wgEngine = (*lab)->topo.startGateway((*lab)->agentNs, {{"10.99.0.2/24"}, kWireGuardPort, ""});
  ASSERT_TRUE(wgEngine) << wgEngine.error().message();

  // The gateway's candidate: a socket in the gateway namespace counts what arrives.
  std::optional<platform::UdpBoundSocket> candidate;
  ASSERT_TRUE(netns::inNamespace((*lab)->gatewayNs, [&]() -> Status {
    auto s = platform::UdpBoundSocket::bind(*platform::AddrPort::parse(std::string(kGatewayAddr) + ":51820"), false);
    if (!s) return fail(s.error());
    candidate.emplace(std::move(*s));
    return ok();
  }));

  api::PeerConfig gw;
  gw.ID = "gw-1";
  gw.PublicKey = "gateway-key";
  gw.Candidates = {{kGatewayAddr, kWireGuardPort, "udp", "host"}, {"203.0.113.9", 1, "tcp", "host"}};
  std::vector<api::PunchStat> stats;
  ASSERT_TRUE(netns::inNamespace((*lab)->agentNs, [&]() -> Status {
    nat::punchManager m(log::Discard(), std::make_shared<RawPortEngine>());
    m.UpdatePeers({gw});
    m.PunchAll();
    stats = m.CollectAndResetStats();
    return ok();
  }));
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].Successes, 1);
  ASSERT_EQ(stats[0].Candidates.size(), 1u);
  EXPECT_EQ(stats[0].Candidates[0].Attempts, 5);

  auto intr = platform::NetInterrupt::make();
  ASSERT_TRUE(intr);
  std::vector<uint8_t> buf(64);
  for (int i = 0; i < nat::kPunchesPerCandidate; ++i) {
    platform::AddrPort from;
    auto n = candidate->recvFrom(buf, from, platform::NetClock::now() + std::chrono::seconds(5), *intr);
    ASSERT_TRUE(n) << "datagram " << i + 1 << ": " << n.error().message();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "PUNCH");
    // Through the port-keeping NAT the WireGuard port survives: the mapping punched is the
    // one the engine's own traffic uses.
    EXPECT_EQ(from.str(), std::string(kNatGatewaySideAddr) + ":51820");
  }
  platform::AddrPort from;
  auto extra = candidate->recvFrom(buf, from, platform::NetClock::now() + std::chrono::milliseconds(300), *intr);
  EXPECT_FALSE(extra) << "exactly five datagrams";
}

}  // namespace
}  // namespace torvane
