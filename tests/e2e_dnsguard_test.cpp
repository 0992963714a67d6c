// Resolver steering and the DNS-leak guard in the tunnel lab's agent namespace, against real
// resolvers (dnsmasq) in the gateway namespace: one on the agent's link, outside the tunnel,
// and one on the gateway's tunnel address, each answering the same name differently so that
// an answer tells which one was asked. The agent's resolver file is the namespace's own,
// which `ip netns exec` binds over /etc/resolv.conf; the machine's is never touched.
#include <fstream>
#include <iostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"
#include "internal/dnsguard/guard.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/registry.hpp"
#include "internal/resolver/resolver.hpp"
#include "internal/wg/manager.hpp"
#include "tests/netns/netns.hpp"

namespace torvane {
namespace {

using netns::TunnelLab;
using torvane::testing::eventually;

constexpr const char* kName = "leak.lab.test";
// The resolver outside the tunnel, on the agent's link, and what it answers.
constexpr const char* kOutsideResolver = TunnelLab::kRouterAddr;
constexpr const char* kOutsideAnswer = "10.66.6.6";
// The resolver behind the tunnel, and what it answers.
constexpr const char* kTunnelResolver = TunnelLab::kGatewayTunnelAddr;
constexpr const char* kTunnelAnswer = "10.88.0.7";
constexpr const char* kLoopbackAnswer = "10.77.7.7";
constexpr const char* kLabResolvConf = "# the lab's own\nnameserver 192.168.77.1\n";

struct MemLog {
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  log::LoggerPtr logger = std::make_shared<log::Logger>(log::kDebug, lines);
  ~MemLog() {
    if (::testing::Test::HasFailure()) std::cout << "--- agent log ---\n" << lines->text();
  }
};

std::vector<std::string> dnsmasqArgs(const std::string& listen, const std::string& answer) {
  return {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
          "--listen-address=" + listen, "--port=53", "--pid-file", "--user=root",
          fmt::format("--address=/{}/{}", kName, answer), "--log-facility=-"};
}

// What the name resolves to with these dig arguments ("" when there is no answer).
std::string lookup(const std::vector<std::string>& extra) {
  std::vector<std::string> args{"+tries=1", "+time=2", "+short"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(kName);
  auto out = netns::run("dig", args, std::chrono::seconds(20));
  if (!out) return "";
  return std::string(text::trimSpace(*out));
}
std::string ask(const std::string& server, bool tcp = false) {
  std::vector<std::string> extra{"@" + server};
  if (tcp) extra.push_back("+tcp");
  return lookup(extra);
}

bool guardTableExists() {
  auto tables = netns::run("nft", {"list", "tables"});
  return tables && tables->find(std::string(dnsguard::kTable)) != std::string::npos;
}

// The agent's tunnel to the lab's gateway, with the gateway's tunnel address routed in it.
struct Tunnel {
  std::shared_ptr<wg::Manager> mgr;
  std::string iface = netns::param("agent_iface");
  explicit Tunnel(const MemLog& log) {
    const std::string gwKey = netns::param("gw_public_key");
    auto m = wg::NewManagerDualStack(iface, netns::param("agent_private_key"), TunnelLab::kAgentTunnelCIDR, "", 0,
                                     log.logger);
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return;
    mgr = std::move(*m);
    EXPECT_TRUE(mgr->Setup());
    EXPECT_TRUE(mgr->SyncPeers(
        {{gwKey, wg::PeerConfig{gwKey, netns::param("gw_endpoint"), {"10.99.0.1/32", TunnelLab::kBehindNet}, 25}}}));
  }
  ~Tunnel() {
    if (mgr) (void)mgr->Close();
  }
};

void guardAgentSide() {
  MemLog log;
  Tunnel tunnel(log);
  ASSERT_TRUE(tunnel.mgr);
  auto loopback = process::Child::spawn("/usr/sbin/dnsmasq", dnsmasqArgs("127.0.0.1", kLoopbackAnswer), {.logFile = "/dev/null"});
  ASSERT_TRUE(loopback) << loopback.error().message();

  ASSERT_TRUE(eventually([&] { return ask(kTunnelResolver) == kTunnelAnswer; }, std::chrono::seconds(20)))
      << "no answer through the tunnel";
  ASSERT_TRUE(eventually([&] { return ask("127.0.0.1") == kLoopbackAnswer; }, std::chrono::seconds(10)))
      << "no answer on loopback";
  ASSERT_EQ(ask(kOutsideResolver), kOutsideAnswer) << "the outside resolver answers before the guard";

  // Interfaces whose legal names nft's strings cannot take as they are: one with a quote, one
  // ending in '*' (a prefix match of the tunnel's name, unless escaped).
  ASSERT_TRUE(netns::ip({"link", "add", "eth#1", "type", "veth", "peer", "name", "a\"b"}));
  ASSERT_TRUE(netns::ip({"link", "add", "t*", "type", "veth", "peer", "name", "x;y{"}));

  auto guard = dnsguard::New();
  ASSERT_FALSE(guard->IsEnabled());
  auto st = guard->Enable({tunnel.iface});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(guard->IsEnabled());
  EXPECT_TRUE(guardTableExists());
  auto table = netns::run("nft", {"list", "table", "inet", std::string(dnsguard::kTable)});
  ASSERT_TRUE(table) << table.error().message();
  for (std::string want : {"oifname \"eth#1\"", "oifname \"t\\*\"", "oifname \"x;y{\"", "oif \"a\"b\""}) {
    EXPECT_EQ(text::split(*table, want).size(), 3u) << "one rule per protocol for " << want << " in\n" << *table;
  }

  EXPECT_EQ(ask(kOutsideResolver), "") << "UDP outside the tunnel";
  EXPECT_EQ(ask(kOutsideResolver, true), "") << "TCP outside the tunnel";
  EXPECT_EQ(ask(kTunnelResolver), kTunnelAnswer) << "UDP through the tunnel";
  EXPECT_EQ(ask(kTunnelResolver, true), kTunnelAnswer) << "TCP through the tunnel";
  EXPECT_EQ(ask("127.0.0.1"), kLoopbackAnswer) << "loopback";
  ASSERT_TRUE(guard->Enable({tunnel.iface})) << "the same interfaces again";

  // A run that died with the guard raised: the next start removes its table.
  auto next = dnsguard::New();
  EXPECT_FALSE(next->IsEnabled());
  EXPECT_FALSE(guardTableExists());
  EXPECT_EQ(ask(kOutsideResolver), kOutsideAnswer);

  ASSERT_TRUE(next->Enable({tunnel.iface}));
  EXPECT_EQ(ask(kOutsideResolver), "");
  ASSERT_TRUE(next->Disable());
  EXPECT_FALSE(next->IsEnabled());
  EXPECT_FALSE(guardTableExists()) << "Disable deletes the table";
  EXPECT_EQ(ask(kOutsideResolver), kOutsideAnswer) << "after Disable";
  EXPECT_TRUE(next->Disable()) << "nothing left to remove is no failure";
}

void steeringAgentSide() {
  MemLog log;
  Tunnel tunnel(log);
  ASSERT_TRUE(tunnel.mgr);
  files::TempDir scratch;
  const std::string path = "/etc/resolv.conf";
  const std::string kept = netns::param("kept_path");
  auto current = [&] { return files::readFile(path).value_or("<unreadable>"); };
  ASSERT_EQ(current(), kLabResolvConf);
  ASSERT_TRUE(eventually([&] { return ask(kTunnelResolver) == kTunnelAnswer; }, std::chrono::seconds(20)))
      << "no answer through the tunnel";
  EXPECT_EQ(lookup({}), kOutsideAnswer) << "the system resolver before steering";

  resolver::Options o;
  o.resolvConfPath = path;
  o.hostsPath = scratch.file("hosts");
  o.registry = platform::openFileRegistry(scratch.file("registry"));
  resolver::Manager m(log.logger, o);
  m.SetTunnelInterface(tunnel.iface);
  EXPECT_EQ(m.previousPath(), kept) << "kept beside the namespace's own file";

  ASSERT_TRUE(m.SetExitDNS(kTunnelResolver));
  EXPECT_EQ(lookup({}), kTunnelAnswer) << "the system resolver asks through the tunnel";
  EXPECT_EQ(m.VerifyResolver(kTunnelResolver).State, "verified");
  EXPECT_EQ(files::readFile(kept).value_or(""), kLabResolvConf);
  ASSERT_TRUE(m.ClearExitDNS());
  EXPECT_EQ(current(), kLabResolvConf) << "put back as it was";
  EXPECT_FALSE(files::exists(kept));
  EXPECT_EQ(lookup({}), kOutsideAnswer);

  // Someone rewrites the file while the agent steers: drift, repaired by steering again.
  ASSERT_TRUE(m.SetExitDNS(kTunnelResolver));
  {
    // In place, as a DHCP client would: the namespace's file is bound over /etc/resolv.conf.
    std::ofstream f(path, std::ios::trunc);
    f << "nameserver 192.168.77.1\n";
    f.flush();
    ASSERT_TRUE(f) << "rewrite " << path;
  }
  auto drift = m.VerifyResolver(kTunnelResolver);
  EXPECT_EQ(drift.State, "drift");
  EXPECT_EQ(drift.Reason, "Torvane NRPT catch-all rule is missing");
  EXPECT_EQ(lookup({}), kOutsideAnswer);
  ASSERT_TRUE(m.SetExitDNS(kTunnelResolver));
  EXPECT_EQ(m.VerifyResolver(kTunnelResolver).State, "verified");
  EXPECT_EQ(lookup({}), kTunnelAnswer);
  ASSERT_TRUE(m.ClearExitDNS());
  EXPECT_EQ(current(), "nameserver 192.168.77.1\n") << "the newer file is what comes back";
  EXPECT_FALSE(files::exists(kept));

  // Replaced rather than rewritten (renamed over the namespace's own file, as editors do):
  // the binding this process holds still shows the agent's file, while every process that
  // enters the namespace afresh gets the new one. That is drift as well, and the repair
  // reaches both.
  const std::string source = netns::param("resolv_source");
  ASSERT_TRUE(m.SetExitDNS(kTunnelResolver));
  ASSERT_TRUE(files::writeAtomic(source, "nameserver 192.168.77.1\n"));
  drift = m.VerifyResolver(kTunnelResolver);
  EXPECT_EQ(drift.State, "drift") << "a replaced namespace file is seen";
  ASSERT_TRUE(m.SetExitDNS(kTunnelResolver));
  EXPECT_EQ(m.VerifyResolver(kTunnelResolver).State, "verified");
  EXPECT_NE(files::readFile(source).value_or("").find(std::string("nameserver ") + kTunnelResolver), std::string::npos)
      << "the namespace's own file is repaired";
  EXPECT_EQ(lookup({}), kTunnelAnswer) << "and so is what this process reads";
  ASSERT_TRUE(m.ClearExitDNS());
  EXPECT_EQ(files::readFile(source).value_or(""), "nameserver 192.168.77.1\n") << "the replacement comes back";
  EXPECT_EQ(current(), "nameserver 192.168.77.1\n");
  EXPECT_FALSE(files::exists(kept));

  // A file far larger than any resolver file is someone else's: drift, and the steering
  // keeps it (unread) and puts it back byte for byte.
  std::string big = "nameserver 192.168.77.1\n";
  const std::string padding = "# padding padding padding padding padding padding padding\n";
  for (size_t i = 0; i <= (1u << 20) / padding.size(); ++i) big += padding;  // past 1 MiB
  // In place, in the namespace's own file and in the binding this process holds, whether or
  // not they are still one file after the replacement above.
  auto rewrite = [&](const std::string& text) {
    for (const std::string& p : {source, path}) {
      std::ofstream f(p, std::ios::trunc | std::ios::binary);
      f << text;
      f.flush();
      ASSERT_TRUE(f) << "rewrite " << p;
    }
  };
  rewrite(big);
  drift = m.VerifyResolver(kTunnelResolver);
  EXPECT_EQ(drift.State, "drift") << drift.Reason;
  auto st = m.SetExitDNS(kTunnelResolver);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(m.VerifyResolver(kTunnelResolver).State, "verified");
  EXPECT_EQ(lookup({}), kTunnelAnswer);
  EXPECT_TRUE(files::readFile(kept).value_or("") == big) << "kept as it was";
  ASSERT_TRUE(m.ClearExitDNS());
  EXPECT_TRUE(files::readFile(source).value_or("") == big) << "put back as it was";
  EXPECT_FALSE(files::exists(kept));
  rewrite("nameserver 192.168.77.1\n");
  EXPECT_EQ(current(), "nameserver 192.168.77.1\n");
}

void runAgentSide(bool steering) {
  auto built = netns::buildTunnelLab();
  ASSERT_TRUE(built) << built.error().message();
  auto& lab = **built;
  std::vector<process::Child> resolvers;
  for (const auto& [listen, answer] : {std::pair{kOutsideResolver, kOutsideAnswer}, {kTunnelResolver, kTunnelAnswer}}) {
    std::vector<std::string> args{"netns", "exec", lab.gatewayNs, "dnsmasq"};
    for (auto& a : dnsmasqArgs(listen, answer)) args.push_back(a);
    auto child = process::Child::spawn("/usr/sbin/ip", args, {.logFile = "/dev/null"});
    ASSERT_TRUE(child) << child.error().message();
    resolvers.push_back(std::move(*child));
  }
  auto params = lab.agentParams();
  if (steering) {
    ASSERT_TRUE(lab.topo.setResolvConf(lab.agentNs, kLabResolvConf));
    // Beside the namespace's folder, not in it: `ip netns exec` binds all that folder holds.
    params["kept_path"] = files::dirName(lab.topo.etcFile(lab.agentNs, "resolv.conf")) + ".resolv.conf.torvane-previous";
    params["resolv_source"] = lab.topo.etcFile(lab.agentNs, "resolv.conf");
  }
  auto r = lab.topo.runAgent(lab.agentNs, params);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0) << "agent side failed:\n" << r->output;
  if (steering) {
    EXPECT_EQ(files::readFile(lab.topo.etcFile(lab.agentNs, "resolv.conf")).value_or(""), "nameserver 192.168.77.1\n");
    for (const char* stray : {"/etc/resolv.conf.torvane-previous", "/etc/resolv.conf.torvane-new"}) {
      EXPECT_FALSE(files::exists(stray)) << stray << " must not appear in the machine's /etc";
    }
  }
}

std::optional<std::string> missingTool() {
  for (const char* tool : {"dnsmasq", "dig", "nft"}) {
    if (!process::lookPath(tool) && !files::exists(std::string("/usr/sbin/") + tool)) return std::string(tool);
  }
  return std::nullopt;
}

TEST(DNSGuardNetns, BlocksPlainDNSOutsideTheTunnelUntilDisabled) {
  if (netns::inAgentRole()) return guardAgentSide();
  TORVANE_NETNS_REQUIRE();
  if (auto tool = missingTool()) GTEST_SKIP() << "needs " << *tool;
  runAgentSide(false);
}

TEST(ResolverSteeringNetns, SystemResolverGoesThroughTheTunnelAndComesBack) {
  if (netns::inAgentRole()) return steeringAgentSide();
  TORVANE_NETNS_REQUIRE();
  if (auto tool = missingTool()) GTEST_SKIP() << "needs " << *tool;
  runAgentSide(true);
}

}  // namespace
}  // namespace torvane
