// The connection engine against a real wireguard-go gateway in network namespaces: the
// Runtime runs a connect run with the real tunnel layer, fetching its configuration from the
// development control plane (in-process, on the agent namespace's loopback), and the status
// reaches "connected" with traffic flowing to the host behind the gateway.
#include <chrono>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/text.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/dataprotect.hpp"
#include "internal/platform/machineid_fake.hpp"
#include "internal/security/dialer.hpp"
#include "internal/security/transport.hpp"
#include "internal/state/crypto.hpp"
#include "internal/state/state.hpp"
#include "tests/netns/netns.hpp"
#include "tools/devcp/devcp.hpp"

namespace torvane {
namespace {

using netns::TunnelLab;

bool waitUntil(const std::function<bool()>& pred, Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void engineConnects() {
  auto lines = std::make_shared<log::MemoryWriter>();
  auto logger = std::make_shared<log::Logger>(log::kDebug, lines);
  struct ShowLog {
    std::shared_ptr<log::MemoryWriter> lines;
    ~ShowLog() {
      if (::testing::Test::HasFailure()) std::cout << "--- agent log ---\n" << lines->text();
    }
  } show{lines};

  files::TempDir tmp("tvnt-engine");
  ScopedOverride<std::shared_ptr<platform::DataProtector>()> protector{
      state::dataProtectorHook, [dir = tmp.file("keys")] { return platform::newMachineDataProtector(dir); }};
  ScopedOverride<std::shared_ptr<platform::MachineIdentity>()> identity{
      state::machineIdentityHook,
      [] { return std::make_shared<platform::FakeMachineIdentity>("3d1219c7c4c5404aaa1f6d2a48adfda4", "0"); }};

  devcp::Options o;
  o.configJSON = R"({"policy_version":"v1","stun_servers":[],"gateways":[{"id":"gw-lab","name":"Lab",)"
                 R"("public_key":")" +
                 netns::param("gw_public_key") + R"(","endpoint":")" + netns::param("gw_endpoint") +
                 R"(","region":"eu-central","tunnel_address":")" + TunnelLab::kGatewayTunnelAddr +
                 R"(","keepalive":25,"allowed_ips":[")" + TunnelLab::kBehindNet + R"("]}]})";
  auto server = devcp::Server::Start(o);
  ASSERT_TRUE(server) << server.error().message();
  ScopedOverride<std::string()> roots{security::rootCAsPEMHook, [pem = (*server)->chain().rootPEM] { return pem; }};
  // The control plane sits on this namespace's loopback.
  ScopedOverride<bool(const std::string&)> loopback{security::isLoopbackPeerHook,
                                                    [](const std::string&) { return false; }};

  const std::string stateDir = tmp.file("state");
  const std::string cfgPath = tmp.file("agent.yaml");
  ASSERT_TRUE(files::writeAtomic(cfgPath, "state_dir: " + stateDir + "\ncontrol_plane:\n  url: " + (*server)->url() +
                                              "\nsecurity:\n  tls_pins: [\"" + (*server)->chain().intermediatePin +
                                              "\"]\nwg:\n  iface: " + netns::param("agent_iface") + "\n"));
  state::AgentState st;
  st.AgentID = "agent-lab";
  st.TenantID = "tenant-dev";
  st.AccessToken = (*server)->issueAccessToken("agent-lab");
  st.WGPrivateKey = netns::param("agent_private_key");
  st.WGPublicKey = netns::param("agent_public_key");
  st.TunnelCIDR = TunnelLab::kAgentTunnelCIDR;
  ASSERT_TRUE(state::PersistState(stateDir, st));

  auto tamper = std::make_shared<LatestValue<bool>>();
  auto rt = daemon::NewRuntime(cfgPath, logger, tamper);
  rt->StartEngine();
  const bool connected = waitUntil(
      [&] {
        (void)netns::ping(TunnelLab::kBehindAddr, 1);
        return rt->Snapshot().ConnectionState == "connected";
      },
      std::chrono::seconds(60));
  auto snap = rt->Snapshot();
  EXPECT_TRUE(connected) << "state " << snap.ConnectionState << ", last error " << snap.LastError;
  EXPECT_TRUE(netns::ping(TunnelLab::kBehindAddr)) << "no ping through the tunnel";
  ASSERT_EQ(snap.Peers.size(), 1u);
  EXPECT_EQ(snap.Peers[0].ID, "gw-lab");
  EXPECT_EQ(snap.Peers[0].Status, "connected");
  EXPECT_FALSE(snap.Peers[0].LastHandshake.empty());
  std::cout << "[agent] " << snap.ConnectionState << " via " << snap.Peers[0].ID << ", handshake "
            << snap.Peers[0].LastHandshake << "\n";

  ASSERT_TRUE(rt->StopEngine(true));
  EXPECT_TRUE(rt->WaitForEngineStop(withTimeout(Context::background(), std::chrono::seconds(30)).first));
  EXPECT_EQ(rt->Snapshot().ConnectionState, "disconnected");
  EXPECT_TRUE(waitUntil([&] { return !wg::InterfaceExists(netns::param("agent_iface")); }, std::chrono::seconds(15)))
      << "the tunnel interface outlived the engine";
  rt->Wait();
  (*server)->Stop();
}

TEST(EngineNetns, ConnectRunReachesTheHostBehindTheGateway) {
  if (netns::inAgentRole()) {
    engineConnects();
    return;
  }
  TORVANE_NETNS_REQUIRE();
  auto lab = netns::buildTunnelLab();
  ASSERT_TRUE(lab) << lab.error().message();
  auto r = (*lab)->topo.runAgent((*lab)->agentNs, (*lab)->agentParams());
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& line : text::split(r->output, "\n")) {
    if (line.starts_with("[agent]")) std::cout << line << "\n";
  }
  EXPECT_EQ(r->exitCode, 0) << "agent side failed:\n" << r->output;
}

}  // namespace
}  // namespace torvane
