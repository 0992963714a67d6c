// A real wardend in a network namespace signs in through the device flow against devcp on
// the namespace's loopback, driven over its pipe as the desktop program and kelvoctl drive it.
#include <filesystem>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/ipcclient/client.hpp"
#include "tests/netns/netns.hpp"
#include "tools/devcp/devcp.hpp"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// Polls pred every 50 ms until it holds or limit passes.
bool within(Duration limit, const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string logsOf(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (auto text = files::readFile(e.path().string())) all += *text;
  }
  return all;
}

void agentSide() {
  files::TempDir dir("e2e-signin");
  devcp::Options o;
  o.autoApproveDevice = false;
  auto server = devcp::Server::Start(o);
  ASSERT_TRUE(server) << server.error().message();
  const std::string ca = dir.file("ca.pem");
  ASSERT_TRUE(files::writeAtomic(ca, (*server)->chain().rootPEM));
  const std::string data = dir.file("data");
  ASSERT_TRUE(files::mkdirAll(data + "/Torvane", 0700));
  ASSERT_TRUE(files::writeAtomic(data + "/Torvane/agent.yaml",
                                 "control_plane:\n  url: " + (*server)->url() + "\nsecurity:\n  tls_pins: [\"" +
                                     (*server)->chain().intermediatePin + "\"]\n  require_tls_pins: true\n"));

  process::Child::SpawnOptions so;
  so.env = {"PROGRAMDATA=" + data, "SSL_CERT_FILE=" + ca, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  so.logFile = dir.file("wardend.out");
  auto agent = process::Child::spawn(netns::param("wardend"), {}, so);
  ASSERT_TRUE(agent) << agent.error().message();
  struct Dump {
    std::string out, logs;
    ~Dump() {
      if (::testing::Test::HasFailure()) {
        std::cout << "--- wardend ---\n" << files::readFile(out).value_or("") << logsOf(logs);
      }
    }
  } dump{dir.file("wardend.out"), data + "/Torvane/logs"};

  const Context bg = Context::background();
  ipcclient::DialOptions dial;
  dial.path = data + "/Torvane/agent.sock";
  std::unique_ptr<ipcclient::Client> client;
  ASSERT_TRUE(within(20s, [&] {
    auto c = ipcclient::Dial(bg, dial);
    if (c) client = std::move(*c);
    return client != nullptr;
  })) << "the pipe never came up";

  auto start = client->StartLogin(bg);
  ASSERT_TRUE(start) << start.error().message();
  ASSERT_FALSE(start->DeviceCode.empty());
  ASSERT_TRUE((*server)->approveDevice(start->DeviceCode));
  ASSERT_TRUE(within(20s, [&] {
    auto s = client->LoginStatus(bg);
    return s && s->Authorized;
  })) << "the sign-in did not complete";
  // The state is stored (and reported) a moment before the status takes it over.
  EXPECT_TRUE(within(20s, [&] {
    auto status = client->GetStatus(bg);
    return status && !status->PolicyVersion.empty() && !status->TunnelIP.empty();
  })) << "the status never showed the sign-in";
  auto accounts = client->ListAccounts(bg);
  ASSERT_TRUE(accounts) << accounts.error().message();
  ASSERT_EQ(accounts->Accounts.size(), 1u);
  EXPECT_TRUE(accounts->Accounts[0].Active);

  ASSERT_TRUE(client->Logout(bg));
  auto after = client->LoginStatus(bg);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_FALSE(after->Authorized);

  // The issued token never reached a log.
  const std::string issued = "Bearer ";
  for (const auto& r : (*server)->requestsTo("/v1/agent/register")) {
    std::string auth = r.header("authorization");
    if (auth.starts_with(issued)) {
      const std::string token = auth.substr(issued.size());
      EXPECT_EQ(logsOf(data + "/Torvane/logs").find(token), std::string::npos);
      EXPECT_EQ(files::readFile(dir.file("wardend.out")).value_or("").find(token), std::string::npos);
    }
  }
  (void)client->Close();
  EXPECT_EQ(agent->terminate(10s), 0);
}

TEST(SignIn, DeviceFlowThroughARealAgent) {
  if (netns::inAgentRole()) {
    agentSide();
    return;
  }
  TORVANE_NETNS_REQUIRE();
  netns::Topology topo;
  auto ns = topo.addNamespace("signin");
  ASSERT_TRUE(ns) << ns.error().message();
  auto r = topo.runAgent(*ns, {{"wardend", TORVANE_WARDEND_PATH}}, 120s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0) << r->output;
}

}  // namespace
}  // namespace torvane
