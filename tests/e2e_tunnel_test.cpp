// The tunnel engine against a real wireguard-go gateway in network namespaces: bring-up,
// peer synchronisation on both configuration paths, traffic through the tunnel, queries,
// split exit routes and bypass routes that follow the default gateway.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/uapi.hpp"
#include "internal/wg/manager.hpp"
#include "internal/wg/routes.hpp"
#include "tests/netns/netns.hpp"

namespace torvane {
namespace {

using netns::TunnelLab;
using testing::eventually;
using wg::PeerConfig;

// The agent's log, kept in memory and shown when the agent side fails.
struct MemLog {
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  log::LoggerPtr logger = std::make_shared<log::Logger>(log::kDebug, lines);
  ~MemLog() {
    if (::testing::Test::HasFailure()) std::cout << "--- agent log ---\n" << lines->text();
  }
};

std::string gwKey() { return netns::param("gw_public_key"); }
std::string iface() { return netns::param("agent_iface"); }

std::map<std::string, PeerConfig> gatewayPeer(const std::string& endpoint, std::vector<std::string> allowed,
                                              int keepalive = 25) {
  return {{gwKey(), PeerConfig{gwKey(), endpoint, std::move(allowed), keepalive}}};
}

Result<std::shared_ptr<wg::Manager>> newManager(const MemLog& log, const std::string& cidr6, int port) {
  return wg::NewManagerDualStack(iface(), netns::param("agent_private_key"), TunnelLab::kAgentTunnelCIDR, cidr6, port,
                                 log.logger);
}

// Setup, timed: the figure the bring-up measurement reports.
void timedSetup(wg::Manager& m, std::string_view label) {
  auto start = std::chrono::steady_clock::now();
  auto st = m.Setup();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(st) << st.error().message();
  std::cout << fmt::format("[agent] bring-up ({}): Setup took {} ms\n", label, ms);
}

void expectNoPrivateKeyLogged(const MemLog& log) {
  std::string priv = netns::param("agent_private_key");
  auto bytes = text::base64Decode(priv);
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(log.lines->contains(priv)) << "private key (base64) logged";
  EXPECT_FALSE(log.lines->contains(text::hexEncode(std::span<const uint8_t>(*bytes)))) << "private key (hex) logged";
}

// Parent side: builds the lab, runs the current test in the agent namespace, reports.
void runAgentSide(const std::function<void(TunnelLab&)>& beforeAgent = {}) {
  auto lab = netns::buildTunnelLab();
  ASSERT_TRUE(lab) << lab.error().message();
  if (beforeAgent) beforeAgent(**lab);
  auto r = (*lab)->topo.runAgent((*lab)->agentNs, (*lab)->agentParams());
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& line : text::split(r->output, "\n")) {
    if (line.starts_with("[agent]")) std::cout << line << "\n";
  }
  EXPECT_EQ(r->exitCode, 0) << "agent side failed:\n" << r->output;
}

// --- agent sides ---

void basicTunnel(bool direct) {
  std::optional<ScopedOverride<Status(const std::string&)>> noPipe;
  if (direct) noPipe.emplace(wg::openConfigPipeHook, [](const std::string&) { return fail("no configuration pipe"); });
  MemLog log;
  auto m = newManager(log, TunnelLab::kAgentTunnelCIDR6, 0);
  ASSERT_TRUE(m) << m.error().message();
  wg::Manager& mgr = **m;
  timedSetup(mgr, direct ? "direct path" : "configuration client");
  EXPECT_EQ(mgr.InterfaceName(), iface());
  EXPECT_TRUE(wg::InterfaceExists(iface()));
  EXPECT_GT(mgr.ListenPort(), 0);
  EXPECT_EQ(log.lines->contains("configuring wireguard device directly (no UAPI)"), direct);

  auto addrs = netns::run("ip", {"-o", "addr", "show", "dev", iface()});
  ASSERT_TRUE(addrs) << addrs.error().message();
  EXPECT_NE(addrs->find("10.99.0.2/24"), std::string::npos) << *addrs;
  EXPECT_NE(addrs->find("fd99::2/64"), std::string::npos) << *addrs;
  auto link = netns::run("ip", {"-o", "link", "show", "dev", iface()});
  ASSERT_TRUE(link);
  EXPECT_NE(link->find("mtu 1280"), std::string::npos) << *link;
  EXPECT_NE(link->find(",UP"), std::string::npos) << *link;

  auto st = mgr.SyncPeers(gatewayPeer(netns::param("gw_endpoint"), {"10.99.0.1/32", TunnelLab::kBehindNet}));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(wg::RouteExistsOnInterface(TunnelLab::kBehindNet, iface()));
  EXPECT_TRUE(wg::RouteExistsOnInterface("10.99.0.1/32", iface()));

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(netns::ping(TunnelLab::kBehindAddr)) << "no ping through the tunnel";
  std::cout << fmt::format("[agent] first ping through the tunnel ({}) after {} ms\n", direct ? "direct" : "client",
                           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

  auto peers = mgr.GetPeers();
  ASSERT_TRUE(peers) << peers.error().message();
  ASSERT_EQ(peers->size(), 1u);
  const wg::Peer& p = peers->front();
  EXPECT_EQ(p.PublicKey, gwKey());
  EXPECT_EQ(p.Endpoint, netns::param("gw_endpoint"));
  EXPECT_NE(p.LastHandshake, TimePoint{});
  EXPECT_GT(p.RXBytes, 0);
  EXPECT_GT(p.TXBytes, 0);
  std::vector<std::string> allowed = p.AllowedIPs;
  std::ranges::sort(allowed);
  EXPECT_EQ(allowed, (std::vector<std::string>{"10.88.0.0/24", "10.99.0.1/32"}));

  auto stats = mgr.GetStats();
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->Peers, 1);
  EXPECT_GE(stats->RXBytes, p.RXBytes);
  EXPECT_GE(stats->TXBytes, p.TXBytes);

  // The parser on what the engine really answers, interface lines and all.
  auto raw = platform::uapi::get(platform::uapi::socketPath(iface()));
  ASSERT_TRUE(raw) << raw.error().message();
  auto parsed = wg::parseIpcGetPeers(*raw);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].PublicKey, gwKey());
  EXPECT_EQ(parsed[0].Endpoint, netns::param("gw_endpoint"));
  EXPECT_NE(parsed[0].LastHandshake, TimePoint{});
  EXPECT_GT(parsed[0].RXBytes, 0);
  std::ranges::sort(parsed[0].AllowedIPs);
  EXPECT_EQ(parsed[0].AllowedIPs, allowed);

  // Removing the peer takes its routes with it.
  st = mgr.SyncPeers({});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(wg::RouteExistsOnInterface(TunnelLab::kBehindNet, iface()));
  EXPECT_FALSE(wg::RouteExistsOnInterface("10.99.0.1/32", iface()));
  peers = mgr.GetPeers();
  ASSERT_TRUE(peers);
  EXPECT_TRUE(peers->empty());

  expectNoPrivateKeyLogged(log);
  auto closeStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(mgr.Close());
  std::cout << fmt::format("[agent] Close ({}) took {} ms\n", direct ? "direct" : "client",
                           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closeStart).count());
  EXPECT_FALSE(wg::InterfaceExists(iface()));
  EXPECT_FALSE(platform::uapi::probe(platform::uapi::socketPath(iface())));
  EXPECT_TRUE(mgr.Close());
}

void exitAndBypassRoutes() {
  MemLog log;
  auto m = newManager(log, TunnelLab::kAgentTunnelCIDR6, 0);
  ASSERT_TRUE(m) << m.error().message();
  wg::Manager& mgr = **m;
  mgr.SetControlPlaneIPs({"203.0.113.10"});
  timedSetup(mgr, "exit test");
  const std::string gwAddr = TunnelLab::kGatewayPublicAddr;

  auto st = mgr.SyncPeers(gatewayPeer(netns::param("gw_endpoint"), {"0.0.0.0/0", "::/0"}));
  ASSERT_TRUE(st) << st.error().message();
  for (auto r : wg::exitSplitRoutes) EXPECT_TRUE(wg::RouteExistsOnInterface(std::string(r), iface())) << r;
  for (auto r : wg::exitSplitRoutes6) EXPECT_TRUE(wg::RouteExistsOnInterface(std::string(r), iface())) << r;
  EXPECT_TRUE(wg::osHostRouteExistsVia(gwAddr, TunnelLab::kRouterAddr));
  EXPECT_TRUE(wg::osHostRouteExistsVia("203.0.113.10", TunnelLab::kRouterAddr));
  // Only the split routes carry it: there is no route for the network behind the gateway.
  EXPECT_FALSE(wg::RouteExistsOnInterface(TunnelLab::kBehindNet, iface()));
  ASSERT_TRUE(netns::ping(TunnelLab::kBehindAddr)) << "no ping through the exit routes";

  // A split route and a bypass route that went away behind the agent's back come back with
  // the next sync of the same peers.
  ASSERT_TRUE(netns::ip({"route", "del", "128.0.0.0/1", "dev", iface()}));
  ASSERT_TRUE(netns::ip({"route", "del", fmt::format("{}/32", gwAddr)}));
  st = mgr.SyncPeers(gatewayPeer(netns::param("gw_endpoint"), {"0.0.0.0/0", "::/0"}));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(wg::RouteExistsOnInterface("128.0.0.0/1", iface()));
  EXPECT_TRUE(wg::osHostRouteExistsVia(gwAddr, TunnelLab::kRouterAddr));

  // The physical gateway changes: the bypass routes follow, new before old.
  ASSERT_TRUE(netns::ip({"route", "replace", "default", "via", TunnelLab::kAltRouterAddr, "dev", "lan0"}));
  mgr.RefreshBypassRoutes();
  EXPECT_TRUE(wg::osHostRouteExistsVia(gwAddr, TunnelLab::kAltRouterAddr));
  EXPECT_FALSE(wg::osHostRouteExistsVia(gwAddr, TunnelLab::kRouterAddr));
  EXPECT_TRUE(wg::osHostRouteExistsVia("203.0.113.10", TunnelLab::kAltRouterAddr));
  EXPECT_FALSE(wg::osHostRouteExistsVia("203.0.113.10", TunnelLab::kRouterAddr));
  ASSERT_TRUE(netns::ping(TunnelLab::kBehindAddr)) << "no ping after the gateway change";

  // The control plane moves to another address.
  mgr.UpdateControlPlaneBypassRoutes({"203.0.113.11"});
  EXPECT_FALSE(wg::osHostRouteExistsVia("203.0.113.10", TunnelLab::kAltRouterAddr));
  EXPECT_TRUE(wg::osHostRouteExistsVia("203.0.113.11", TunnelLab::kAltRouterAddr));

  // Exit off: split routes and bypass routes go, the ordinary routes come.
  st = mgr.SyncPeers(gatewayPeer(netns::param("gw_endpoint"), {"10.99.0.1/32", TunnelLab::kBehindNet}));
  ASSERT_TRUE(st) << st.error().message();
  for (auto r : wg::exitSplitRoutes) EXPECT_FALSE(wg::RouteExistsOnInterface(std::string(r), iface())) << r;
  for (auto r : wg::exitSplitRoutes6) EXPECT_FALSE(wg::RouteExistsOnInterface(std::string(r), iface())) << r;
  EXPECT_FALSE(wg::osHostRouteExistsVia(gwAddr, TunnelLab::kAltRouterAddr));
  EXPECT_FALSE(wg::osHostRouteExistsVia("203.0.113.11", TunnelLab::kAltRouterAddr));
  EXPECT_TRUE(wg::RouteExistsOnInterface(TunnelLab::kBehindNet, iface()));
  ASSERT_TRUE(netns::ping(TunnelLab::kBehindAddr)) << "no ping over the ordinary route";

  // Exit on again with the gateway given by name: its address still bypasses the tunnel.
  // Then close: everything the agent added goes.
  st = mgr.SyncPeers(gatewayPeer(fmt::format("{}:{}", TunnelLab::kGatewayHostName, TunnelLab::kGatewayPort),
                                 {"0.0.0.0/0"}));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(wg::osHostRouteExistsVia(gwAddr, TunnelLab::kAltRouterAddr));
  ASSERT_TRUE(netns::ping(TunnelLab::kBehindAddr)) << "no ping with the gateway given by name";
  ASSERT_TRUE(mgr.Close());
  EXPECT_FALSE(wg::osHostRouteExistsVia(gwAddr, TunnelLab::kAltRouterAddr));
  auto table = netns::run("ip", {"route", "show"});
  ASSERT_TRUE(table);
  EXPECT_EQ(table->find("0.0.0.0/1"), std::string::npos) << *table;
  expectNoPrivateKeyLogged(log);
}

// A host whose default route has several next hops (and so no gateway of its own).
void multipathDefaultRoute() {
  ASSERT_TRUE(netns::ip({"route", "replace", "default", "nexthop", "via", TunnelLab::kRouterAddr, "dev", "lan0",
                         "nexthop", "via", TunnelLab::kAltRouterAddr, "dev", "lan0"}));
  auto gw = wg::osDefaultGateway();
  ASSERT_TRUE(gw) << gw.error().message();
  EXPECT_EQ(gw->gateway, TunnelLab::kRouterAddr) << "the first next hop";

  MemLog log;
  auto m = newManager(log, "", 0);
  ASSERT_TRUE(m) << m.error().message();
  wg::Manager& mgr = **m;
  timedSetup(mgr, "multipath default route");
  auto st = mgr.SyncPeers(gatewayPeer(netns::param("gw_endpoint"), {"0.0.0.0/0"}));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(wg::osHostRouteExistsVia(TunnelLab::kGatewayPublicAddr, TunnelLab::kRouterAddr));
  ASSERT_TRUE(netns::ping(TunnelLab::kBehindAddr)) << "no ping through the exit routes";
  ASSERT_TRUE(mgr.Close());
}

Result<std::pair<int, uint16_t>> udpListener() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(systemError("socket", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return fail(systemError("bind", errno));
  }
  return std::pair{fd, ntohs(sa.sin_port)};
}

void directPathOperations() {
  ScopedOverride noPipe(wg::openConfigPipeHook, [](const std::string&) -> Status { return fail("no configuration pipe"); });
  MemLog log;
  constexpr int kPort = 47011;
  auto m = newManager(log, "", kPort);
  ASSERT_TRUE(m) << m.error().message();
  wg::Manager& mgr = **m;
  timedSetup(mgr, "direct path, fixed port");
  EXPECT_EQ(mgr.ListenPort(), kPort);

  // A host name reaches the engine as the address it resolves to.
  std::string byName = fmt::format("{}:{}", TunnelLab::kGatewayHostName, TunnelLab::kGatewayPort);
  auto st = mgr.SyncPeers(gatewayPeer(byName, {"10.99.0.1/32", TunnelLab::kBehindNet}, 0));
  ASSERT_TRUE(st) << st.error().message();
  auto peers = mgr.GetPeers();
  ASSERT_TRUE(peers && peers->size() == 1);
  EXPECT_EQ(peers->front().Endpoint, netns::param("gw_endpoint"));
  ASSERT_TRUE(netns::ping(TunnelLab::kBehindAddr));

  // Line breaks never reach the engine's configuration text.
  st = mgr.UpdatePeerEndpoint(gwKey(), netns::param("gw_endpoint") + "\nallowed_ip=0.0.0.0/0");
  EXPECT_FALSE(st);
  st = mgr.SyncPeers(gatewayPeer(netns::param("gw_endpoint"), {"10.99.0.1/32\nallowed_ip=0.0.0.0/0", TunnelLab::kBehindNet}, 0));
  ASSERT_TRUE(st) << st.error().message();
  peers = mgr.GetPeers();
  ASSERT_TRUE(peers && peers->size() == 1);
  EXPECT_EQ(peers->front().AllowedIPs, (std::vector<std::string>{TunnelLab::kBehindNet}));
  EXPECT_TRUE(log.lines->contains("allowed_ip contains newline, skipping"));

  // Endpoint moves: by name, and back.
  ASSERT_TRUE(mgr.UpdatePeerEndpoint(gwKey(), "localhost:51820"));
  peers = mgr.GetPeers();
  ASSERT_TRUE(peers && peers->size() == 1);
  EXPECT_EQ(peers->front().Endpoint, "127.0.0.1:51820");
  ASSERT_TRUE(mgr.UpdatePeerEndpoint(gwKey(), byName));
  peers = mgr.GetPeers();
  ASSERT_TRUE(peers && peers->size() == 1);
  EXPECT_EQ(peers->front().Endpoint, netns::param("gw_endpoint"));
  // Moving a peer the engine does not have creates none.
  wg::Key unknown{};
  unknown.fill(0x42);
  ASSERT_TRUE(mgr.UpdatePeerEndpoint(wg::keyString(unknown), netns::param("gw_endpoint")));
  peers = mgr.GetPeers();
  ASSERT_TRUE(peers);
  EXPECT_EQ(peers->size(), 1u) << "a peer was created for an unknown key";

  ASSERT_TRUE(mgr.RebindSocket());
  auto raw = platform::uapi::get(platform::uapi::socketPath(iface()));
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find(fmt::format("listen_port={}\n", kPort)), std::string::npos);
  ASSERT_TRUE(netns::ping(TunnelLab::kBehindAddr)) << "no ping after the rebind";

  // A datagram from the engine's own port.
  auto listener = udpListener();
  ASSERT_TRUE(listener) << listener.error().message();
  auto [fd, port] = *listener;
  const std::string payload = "hole punch";
  st = mgr.SendRawUDP(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                      fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(st) << st.error().message();
  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "nothing arrived";
  char buf[64];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  ::close(fd);
  ASSERT_EQ(n, static_cast<ssize_t>(payload.size()));
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), payload);
  EXPECT_EQ(ntohs(from.sin_port), kPort);
  EXPECT_FALSE(mgr.SendRawUDP({}, "gw.lab.test:1")) << "targets are addresses, not names";

  ASSERT_TRUE(mgr.ResetPeers());
  ASSERT_TRUE(netns::ping(TunnelLab::kBehindAddr)) << "no ping after the reset";
  auto stats = mgr.GetStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Peers, 1);

  ASSERT_TRUE(mgr.Teardown());
  peers = mgr.GetPeers();
  ASSERT_TRUE(peers);
  EXPECT_TRUE(peers->empty());
  expectNoPrivateKeyLogged(log);
  ASSERT_TRUE(mgr.Close());
}

// --- tests ---

TEST(TunnelNetns, ConfigClientPathBringsUpSyncsAndCarriesTraffic) {
  if (netns::inAgentRole()) return basicTunnel(false);
  TORVANE_NETNS_REQUIRE();
  runAgentSide();
}

TEST(TunnelNetns, DirectPathBringsUpSyncsAndCarriesTraffic) {
  if (netns::inAgentRole()) return basicTunnel(true);
  TORVANE_NETNS_REQUIRE();
  runAgentSide();
}

TEST(TunnelNetns, ExitRoutesAndBypassRoutesFollowTheGateway) {
  if (netns::inAgentRole()) return exitAndBypassRoutes();
  TORVANE_NETNS_REQUIRE();
  runAgentSide();
}

TEST(TunnelNetns, MultipathDefaultRouteGivesTheBypassGateway) {
  if (netns::inAgentRole()) return multipathDefaultRoute();
  TORVANE_NETNS_REQUIRE();
  runAgentSide();
}

TEST(TunnelNetns, DirectPathEndpointsRebindRawSendAndReset) {
  if (netns::inAgentRole()) return directPathOperations();
  TORVANE_NETNS_REQUIRE();
  runAgentSide();
}

// The engine must not outlive the agent, however the agent ends.
TEST(TunnelNetns, EngineEndsWhenTheAgentIsKilled) {
  if (netns::inAgentRole()) {
    MemLog log;
    auto m = newManager(log, "", 0);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE((*m)->Setup());
    std::this_thread::sleep_for(std::chrono::seconds(120));  // until the parent kills it
    return;
  }
  TORVANE_NETNS_REQUIRE();
  auto lab = netns::buildTunnelLab();
  ASSERT_TRUE(lab) << lab.error().message();
  files::TempDir logDir("tvnt-agent");
  std::string logFile = logDir.file("agent.log");
  auto agent = (*lab)->topo.startAgent((*lab)->agentNs, (*lab)->agentParams(), logFile);
  ASSERT_TRUE(agent) << agent.error().message();
  std::string sock = platform::uapi::socketPath((*lab)->agentIface);

  ASSERT_TRUE(eventually([&] { return platform::uapi::probe(sock).has_value(); })) << "agent engine never came up";
  ASSERT_TRUE(agent->signal(SIGKILL));
  agent->wait(std::chrono::seconds(10));
  EXPECT_TRUE(eventually([&] {
    auto pids = netns::run("ip", {"netns", "pids", (*lab)->agentNs});
    return pids && text::trimSpace(*pids).empty();
  })) << "the engine outlived the agent";
  EXPECT_FALSE(platform::uapi::probe(sock));
}

}  // namespace
}  // namespace torvane
