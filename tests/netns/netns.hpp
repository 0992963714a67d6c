// Network-namespace harness for end-to-end tests (root only).
//
// A Topology builds namespaces joined by veth pairs (named lan0, lan1, ... inside each
// namespace), runs gateways as wireguard-go engines configured with `wg`, and runs the
// agent side of a test inside its own namespace by re-running the same test binary, with
// only the current test selected, under `ip netns exec`. Nothing touches the machine's own
// namespace. Every name carries the test process's id (namespaces "tvnt-<pid>-...", engine
// interfaces "tw<pid hex>z..."), so parallel runs never collide and names left by a run
// that died are swept when the next Topology is made. The destructor removes every
// namespace and stops every process, also when the test failed.
//
// A test has two roles in one body:
//
//   TEST(Tunnel, Ping) {
//     if (netns::inAgentRole()) {           // inside the agent namespace
//       ... netns::param("agent_iface") ... // the parent's parameters
//       return;
//     }
//     TORVANE_NETNS_REQUIRE();              // skips without root, /dev/net/tun, tools
//     auto lab = netns::buildTunnelLab();
//     ASSERT_TRUE(lab) << lab.error().message();
//     auto r = (*lab)->topo.runAgent((*lab)->agentNs, (*lab)->agentParams());
//     ASSERT_TRUE(r);
//     EXPECT_EQ(r->exitCode, 0) << r->output;
//   }
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"

namespace torvane::netns {

// Why namespace tests cannot run here (not root, no /dev/net/tun, a tool missing), or
// nullopt when they can.
std::optional<std::string> unavailableReason();

#define TORVANE_NETNS_REQUIRE()                                        \
  do {                                                                 \
    if (auto why_ = ::torvane::netns::unavailableReason()) {           \
      GTEST_SKIP() << "network-namespace test skipped: " << *why_;     \
    }                                                                  \
  } while (0)

// --- the agent role (inside the re-run test binary) ---

bool inAgentRole();
// A parameter the parent passed to runAgent; empty when absent.
std::string param(const std::string& key);
const std::map<std::string, std::string>& params();

// --- commands ---

// Runs a program and returns its output; a non-zero exit is an error carrying the output.
Result<std::string> run(const std::string& program, const std::vector<std::string>& args,
                        Duration timeout = std::chrono::seconds(60));
// `ip <args>` in the caller's namespace (the agent's, in the agent role).
Status ip(const std::vector<std::string>& args);
// Pings from the caller's namespace, up to `attempts` single echoes of 2 s each.
Status ping(const std::string& address, int attempts = 5);
// Runs f on a short-lived thread that has joined network namespace ns: sockets it opens
// (and threads it starts) live there, while the rest of the process stays where it is.
Status inNamespace(const std::string& ns, const std::function<Status()>& f);
// Writes /proc/sys/<key> inside namespace `ns` (e.g. "net/ipv4/ip_forward").
Status writeSysctl(const std::string& ns, const std::string& key, const std::string& value);

// --- topology ---

struct GatewayOptions {
  std::vector<std::string> addresses;  // tunnel addresses with prefix, e.g. "10.99.0.1/24"
  int listenPort = 51820;
  // Where the engine's own messages go (a lab's log folder); empty: the caller's output.
  std::string logFile;
};

// A wireguard-go engine in a namespace, configured through `wg`.
class Gateway {
 public:
  std::string ns;
  std::string iface;
  std::string privateKey;  // base64
  std::string publicKey;   // base64
  int listenPort = 0;

  Status addPeer(const std::string& peerPublicKey, const std::vector<std::string>& allowedIPs,
                 const std::string& endpoint = "", int keepalive = 0) const;
  Status removePeer(const std::string& peerPublicKey) const;
  // `wg <args>` for this gateway, e.g. wg({"show", iface, "latest-handshakes"}).
  Result<std::string> wg(const std::vector<std::string>& args) const;

 private:
  friend class Topology;
  std::optional<process::Child> child_;
};

struct AgentResult {
  int exitCode = -1;
  std::string output;
};

class Topology {
 public:
  Topology();
  ~Topology();
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // A new namespace with its loopback up and its own copies of the machine's resolver and
  // hosts files; returns its name.
  Result<std::string> addNamespace(const std::string& role);
  // A veth pair between two namespaces, named lan<N> on each side (the next free number
  // there), each end with its address (CIDR; empty for none) and up.
  Status connect(const std::string& nsA, const std::string& cidrA, const std::string& nsB, const std::string& cidrB);
  // `ip -n <ns> <args>`.
  Status ipIn(const std::string& ns, const std::vector<std::string>& args);
  // The hosts file processes see inside ns (through `ip netns exec`).
  Status setHosts(const std::string& ns, const std::string& content);
  // The resolver file processes see inside ns, the same way.
  Status setResolvConf(const std::string& ns, const std::string& content);
  // Where such a file of ns lives on the machine (below /etc/netns).
  std::string etcFile(const std::string& ns, const std::string& name) const;
  // An interface name no other namespace or run uses (engine sockets share one folder).
  std::string uniqueIfaceName(char role);
  // The same for the agent's own tunnel, under the agent's own interface prefix, so that
  // the agent tells its tunnel from the computer's network as it does outside the lab.
  std::string uniqueAgentIfaceName();
  // Starts a gateway engine in ns with a fresh key pair, its addresses and listen port.
  Result<const Gateway*> startGateway(const std::string& ns, const GatewayOptions& opts);

  // Re-runs the current test inside ns in the agent role and waits for it.
  Result<AgentResult> runAgent(const std::string& ns, const std::map<std::string, std::string>& params,
                               Duration timeout = std::chrono::seconds(300));
  // The same, without waiting; its output goes to logFile.
  Result<process::Child> startAgent(const std::string& ns, const std::map<std::string, std::string>& params,
                                    const std::string& logFile);

 private:
  Status setEtcFile(const std::string& ns, const std::string& name, const std::string& content);
  std::vector<std::string> agentCommand(const std::string& ns) const;
  std::vector<std::string> agentEnv(const std::map<std::string, std::string>& params) const;

  std::string prefix_;
  int nextNs_ = 0;
  int nextIface_ = 0;
  std::vector<std::string> namespaces_;
  std::map<std::string, int> lanCount_;
  std::vector<std::unique_ptr<Gateway>> gateways_;
};

// Removes namespaces, engine sockets and /etc/netns entries left by test processes that
// no longer run. Topology's constructor calls it once per process.
void sweepStale();

// The tunnel lab of the tunnel tests, reusable by later end-to-end tests:
//
//   agent ns  lan0 192.168.77.2/24, default via 192.168.77.1
//      |
//   gateway ns  lan0 192.168.77.1/24 and 192.168.77.254/24 (a second router on the link),
//      |        198.51.100.1/32 on lo (the gateway's public endpoint, port 51820),
//      |        wireguard 10.99.0.1/24 + fd99::1/64, forwarding on
//   behind ns  lan0 10.88.0.1/24, default via 10.88.0.254 (the gateway's lan1)
//
// The gateway already has the agent's public key as a peer (10.99.0.2/32, fd99::2/128),
// so the agent's first handshake is answered. "gw.lab.test" resolves to 198.51.100.1
// inside the agent namespace.
struct TunnelLab {
  static constexpr const char* kAgentLanAddr = "192.168.77.2";
  static constexpr const char* kRouterAddr = "192.168.77.1";
  static constexpr const char* kAltRouterAddr = "192.168.77.254";
  static constexpr const char* kGatewayPublicAddr = "198.51.100.1";
  static constexpr int kGatewayPort = 51820;
  static constexpr const char* kGatewayHostName = "gw.lab.test";
  static constexpr const char* kGatewayTunnelAddr = "10.99.0.1";
  static constexpr const char* kAgentTunnelCIDR = "10.99.0.2/24";
  static constexpr const char* kAgentTunnelCIDR6 = "fd99::2/64";
  static constexpr const char* kBehindAddr = "10.88.0.1";
  static constexpr const char* kBehindNet = "10.88.0.0/24";

  Topology topo;
  std::string agentNs, gatewayNs, behindNs;
  const Gateway* gateway = nullptr;
  std::string agentIface;       // for the agent's own engine
  std::string agentPrivateKey;  // base64
  std::string agentPublicKey;

  // agent_iface, agent_private_key, agent_public_key, gw_public_key, gw_endpoint
  // ("198.51.100.1:51820"), gw_iface.
  std::map<std::string, std::string> agentParams() const;
};

Result<std::unique_ptr<TunnelLab>> buildTunnelLab();

}  // namespace torvane::netns
