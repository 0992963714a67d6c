#include "tests/lab/lab.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <ostream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/pathprobe/liveness.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/sockets.hpp"
#include "internal/platform/uapi.hpp"

namespace torvane::lab {
namespace {

// A listener thread takes at most this many connections.
constexpr int kMaxAccepted = 1 << 20;

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

// The line wardend logs when its build has no connection engine.

Status step(const Status& st, std::string_view what) {
  if (!st) return fail(wrap(fmt::format("lab: {}", what), st.error()));
  return ok();
}

using netns::inNamespace;

OJson gatewayEntry(const std::string& id, const std::string& name, const netns::Gateway& gw, int port,
                   const std::string& tunnelAddr, const std::vector<std::string>& allowed, const std::string& region,
                   double lat, double lon) {
  return OJson{{"id", id},
               {"name", name},
               {"public_key", gw.publicKey},
               {"endpoint", fmt::format("{}:{}", Lab::kGatewayPublicAddr, port)},
               {"region", region},
               {"lat", lat},
               {"lon", lon},
               {"tunnel_address", tunnelAddr},
               {"tunnel_ipv6", ""},
               {"candidates", OJson::array()},
               {"exit_capable", id == "gw-2"},
               {"exit_enabled", id == "gw-2"},
               {"allowed_ips", allowed},
               {"services", OJson::array()}};
}

uint16_t icmpChecksum(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (len % 2) sum += static_cast<uint32_t>(p[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// Copies the whole lines a file gained since `offset` to `show`, indented.
void relay(const std::string& path, size_t& offset, std::ostream& show) {
  auto text = files::readFile(path, 1 << 20);
  if (!text || text->size() <= offset) return;
  size_t end = text->rfind('\n');
  if (end == std::string::npos || end < offset) return;
  for (const auto& line : text::split(text->substr(offset, end - offset), "\n")) {
    show << (line.empty() ? "" : "  ") << line << "\n";
  }
  show.flush();
  offset = end + 1;
}

// The device code of kelvoctl's sign-in card ("Your code: CODE"), once it printed one.
std::optional<std::string> deviceCodeIn(const std::string& path) {
  auto text = files::readFile(path, 1 << 20);
  if (!text) return std::nullopt;
  constexpr std::string_view kLabel = "Your code: ";
  auto at = text->find(kLabel);
  if (at == std::string::npos) return std::nullopt;
  const std::string line = text->substr(at + kLabel.size(), text->find('\n', at) - at - kLabel.size());
  std::string code(text::trimSpace(line));
  if (code.empty()) return std::nullopt;
  return code;
}

// Routing tables of the router that send answers back through gateway 1 or 2.
constexpr int kReturnTable[] = {0, 201, 202, 203};

}  // namespace

class Lab::probeListener {
 public:
  static Result<std::unique_ptr<probeListener>> start(const std::string& ns, const std::string& addr, int port) {
    std::unique_ptr<probeListener> l(new probeListener());
    auto at = platform::AddrPort::parse(fmt::format("{}:{}", addr, port));
    if (!at) return fail(at.error());
    // The socket belongs to the namespace it was made in, wherever it is used later.
    auto st = inNamespace(ns, [&]() -> Status {
      auto sock = platform::TcpListener::listen(*at);
      if (!sock) return fail(sock.error());
      l->sock_.emplace(std::move(*sock));
      return ok();
    });
    if (!st) return fail(wrap(fmt::format("lab: probe listener on {}", at->str()), st.error()));
    l->thread_ = std::jthread([p = l.get()] {
      // Until shutdown ends the accept; bounded all the same, far above what a lab sees.
      for (int i = 0; i < kMaxAccepted; i++) {
        auto conn = p->sock_->accept();
        if (!conn) break;
        p->lastAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
        p->accepted_.fetch_add(1);
      }
    });
    return l;
  }
  ~probeListener() {
    sock_->shutdown();
    thread_.join();
  }
  size_t accepted() const { return accepted_.load(); }
  std::chrono::steady_clock::time_point lastAccepted() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastAt_.load()));
  }

 private:
  probeListener() = default;
  std::optional<platform::TcpListener> sock_;
  std::atomic<size_t> accepted_{0};
  std::atomic<std::chrono::steady_clock::rep> lastAt_{0};
  std::jthread thread_;
};

Result<std::pair<std::string, std::string>> keyPair() {
  auto priv = netns::run("wg", {"genkey"});
  if (!priv) return fail(priv.error());
  std::string privKey(text::trimSpace(*priv));
  process::Options po;
  po.stdinData = privKey + "\n";
  auto pub = process::run(Context::background(), "wg", {"pubkey"}, po);
  if (!pub) return fail(pub.error());
  if (!pub->success()) return failf("wg pubkey: {}", pub->out);
  return std::pair{privKey, std::string(text::trimSpace(pub->out))};
}

Result<std::unique_ptr<Lab>> Lab::build(Options opts) {
  std::unique_ptr<Lab> lab(new Lab());
  lab->opts_ = std::move(opts);
  char tmpl[] = "/tmp/torvane-lab.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return fail(systemError("mkdtemp", errno));
  lab->work_ = tmpl;
  lab->programData_ = lab->opts_.programData.empty() ? lab->work_ + "/programdata" : lab->opts_.programData;
  if (auto st = step(files::mkdirAll(lab->programData_ + "/Torvane", 0700), "program data"); !st) return fail(st.error());
  lab->logDir_ = lab->opts_.logDir.empty() ? lab->work_ + "/logs" : lab->opts_.logDir;
  if (auto st = step(files::mkdirAll(lab->logDir_, 0700), "log folder"); !st) return fail(st.error());
  // The agent writes its log straight into the folder that outlives the lab; its state
  // (keys, tokens) stays in the program data, which does not.
  std::error_code ec;
  fs::create_directory_symlink(fs::absolute(lab->logDir_), lab->programData_ + "/Torvane/logs", ec);
  if (ec && !fs::is_directory(lab->programData_ + "/Torvane/logs")) {
    return failf("lab: link the log folder: {}", ec.message());
  }
  if (auto st = lab->buildNetwork(); !st) return fail(st.error());
  if (lab->opts_.webGateway) {
    if (auto st = lab->makeWebGatewayCerts(); !st) return fail(st.error());
  }
  if (auto st = lab->startDevcp(); !st) return fail(st.error());
  if (lab->opts_.resolver) {
    if (auto st = lab->startResolver(); !st) return fail(st.error());
  }
  if (lab->opts_.lanGateway) {
    if (auto st = lab->sharedPublicAddress(); !st) return fail(st.error());
  }
  if (lab->opts_.webGateway) {
    if (auto st = lab->startWebGateway(); !st) return fail(st.error());
  }
  return lab;
}

Lab::~Lab() {
  (void)stopAgent(std::chrono::seconds(5));
  if (devcpChild_) devcpChild_->terminate(std::chrono::seconds(3));
  if (resolverChild_) resolverChild_->terminate(std::chrono::seconds(3));
  if (blockResponderChild_) blockResponderChild_->terminate(std::chrono::seconds(3));
  if (stunChild_) stunChild_->terminate(std::chrono::seconds(3));
  stopWebGateway();
  if (server_) server_->Stop();
  std::error_code ec;
  for (const std::string& iface : {agentIface_, farwayIface_}) {
    if (!iface.empty()) fs::remove(platform::uapi::socketPath(iface), ec);
  }
  if (!work_.empty()) fs::remove_all(work_, ec);
  // The namespaces, and every process still in them, go with topo_.
}

Status Lab::buildNetwork() {
  netns::Topology& t = topo_;
  auto agent = t.addNamespace("agent");
  if (!agent) return fail(agent.error());
  auto router = t.addNamespace("router");
  if (!router) return fail(router.error());
  auto cp = t.addNamespace("cp");
  if (!cp) return fail(cp.error());
  auto behind = t.addNamespace("behind");
  if (!behind) return fail(behind.error());
  agentNs_ = *agent;
  routerNs_ = *router;
  cpNs_ = *cp;
  behindNs_ = *behind;

  auto all = [&]() -> Status {
    if (auto st = step(t.connect(agentNs_, fmt::format("{}/24", kAgentAddr), routerNs_, fmt::format("{}/24", kRouterAddr)),
                       "agent link");
        !st)
      return st;
    if (auto st = step(t.ipIn(agentNs_, {"route", "add", "default", "via", kRouterAddr, "dev", "lan0"}), "agent route"); !st)
      return st;
    if (auto st = step(t.ipIn(routerNs_, {"addr", "add", fmt::format("{}/32", kGatewayPublicAddr), "dev", "lo"}),
                       "gateway public address");
        !st)
      return st;
    if (auto st = step(t.connect(routerNs_, "10.88.0.254/24", behindNs_, fmt::format("{}/24", kBehindAddr)), "behind link"); !st)
      return st;
    // No default route behind the gateway: an answer can only go back through the tunnel.
    if (auto st = step(t.ipIn(behindNs_, {"route", "add", kTunnelNet, "via", "10.88.0.254", "dev", "lan0"}), "behind route"); !st)
      return st;
    if (auto st = step(t.connect(routerNs_, "192.0.2.1/24", cpNs_, fmt::format("{}/24", kControlPlaneAddr)), "cp link"); !st)
      return st;
    if (auto st = step(t.ipIn(cpNs_, {"route", "add", "default", "via", "192.0.2.1", "dev", "lan0"}), "cp route"); !st) return st;
    if (auto st = step(netns::writeSysctl(routerNs_, "net/ipv4/ip_forward", "1"), "forwarding"); !st) return st;
    if (auto st = step(t.setHosts(agentNs_, fmt::format("127.0.0.1 localhost\n{} cp.lab.test\n", kControlPlaneAddr)),
                       "agent hosts file");
        !st)
      return st;
    // The agent's own resolver configuration (ip netns exec puts it over /etc/resolv.conf),
    // naming an address inside the lab: a lookup, or a change the agent makes to it, stays
    // in the lab.
    {
      std::ofstream f(fmt::format("/etc/netns/{}/resolv.conf", agentNs_));
      f << "nameserver 192.0.2.53\n";
      f.flush();
      if (!f) return fail("lab: write the agent's resolv.conf");
    }
    auto gw1 = t.startGateway(routerNs_, netns::GatewayOptions{{"10.100.0.1/32", "100.64.0.1/24"}, kGateway1Port, logDir_ + "/gateway-1.out"});
    if (!gw1) return fail(wrap("lab: gateway 1", gw1.error()));
    gw1_ = *gw1;
    auto gw2 = t.startGateway(routerNs_, netns::GatewayOptions{{"10.100.1.1/32"}, kGateway2Port, logDir_ + "/gateway-2.out"});
    if (!gw2) return fail(wrap("lab: gateway 2", gw2.error()));
    gw2_ = *gw2;
    if (opts_.thirdGateway) {
      auto gw3 = t.startGateway(routerNs_,
                                netns::GatewayOptions{{"10.100.2.1/32"}, kGateway3Port, logDir_ + "/gateway-3.out"});
      if (!gw3) return fail(wrap("lab: gateway 3", gw3.error()));
      gw3_ = *gw3;
    }
    if (auto st = internetBehindExits(); !st) return st;
    return pathResilienceNetwork();
  };
  if (auto st = all(); !st) return st;
  agentIface_ = t.uniqueAgentIfaceName();
  // The egress interface too: its engine's socket folder is shared with every other lab.
  farwayIface_ = t.uniqueAgentIfaceName();
  return ok();
}

Status Lab::internetBehindExits() {
  netns::Topology& t = topo_;
  for (const char* addr : {kInternetVia1, kInternetVia2}) {
    if (auto st = step(t.ipIn(behindNs_, {"addr", "add", fmt::format("{}/32", addr), "dev", "lo"}), "internet host"); !st)
      return st;
    if (auto st = step(t.ipIn(routerNs_, {"route", "add", fmt::format("{}/32", addr), "via", kBehindAddr}), "internet route");
        !st)
      return st;
  }
  // The tunnel range lives on gateway 1; the second host's answers take gateway 2 instead.
  if (auto st = step(t.ipIn(routerNs_, {"route", "add", kTunnelNet, "dev", gw2_->iface, "table", "102"}), "exit 2 table");
      !st)
    return st;
  if (auto st = step(t.ipIn(routerNs_, {"rule", "add", "from", kInternetVia2, "lookup", "102"}), "exit 2 rule"); !st)
    return st;
  // Echoes from the tunnel range arrive on gateway 2 while their route back is gateway 1.
  for (const char* conf : {"all", "default", gw2_->iface.c_str()}) {
    if (auto st = step(netns::writeSysctl(routerNs_, fmt::format("net/ipv4/conf/{}/rp_filter", conf), "0"), "rp_filter");
        !st)
      return st;
  }
  return ok();
}

Status Lab::nft(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"netns", "exec", routerNs_, "nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = netns::run("ip", argv);
  if (!r) return fail(r.error());
  return ok();
}

// The router's own table: sets of UDP and TCP destinations it drops without a word, and the marks
// that send each answer back through the gateway its request came in by. Answers the router
// makes itself (the probe listeners on the gateways' tunnel addresses) pass the output hook,
// not prerouting: without their mark they would all leave by gateway 1, whose peer in the
// agent does not carry gateway 2's tunnel address, and gateway 2 would never answer a probe.
// Every lab needs them for the router's own answers: both gateways always run, a layout may
// hand the agent both at any time (exit nodes do), the agent probes every gateway it has, and
// a gateway whose probes go unanswered is declared dead (and its routes moved) whatever the
// test does to it. Forwarded answers follow their request's gateway only in the labs built
// for two gateways (where both serve the network behind them); elsewhere the internet hosts
// behind the exits answer through their own gateway alone, as the exit tests expect.
Status Lab::pathResilienceNetwork() {
  netns::Topology& t = topo_;
  const std::string rules = fmt::format(
      "table inet torvane_lab {{\n"
      "  set dropped {{ type ipv4_addr . inet_service; }}\n"
      "  set droppedTCP {{ type ipv4_addr . inet_service; }}\n"
      "  chain input {{ type filter hook input priority 0; policy accept; ip daddr . udp dport @dropped drop;\n"
      "    ip daddr . tcp dport @droppedTCP drop; }}\n"
      "  chain pre {{ type filter hook prerouting priority -150; policy accept;\n"
      "    iifname \"{}\" ct mark set 1; iifname \"{}\" ct mark set 2;{}{} }}\n"
      "  chain out {{ type route hook output priority -150; policy accept; ct mark != 0 meta mark set ct mark; }}\n"
      "}}\n",
      gw1_->iface, gw2_->iface, gw3_ ? fmt::format(" iifname \"{}\" ct mark set 3;", gw3_->iface) : "",
      twoGateways() ? " ct mark != 0 meta mark set ct mark;" : "");
  const std::string file = work_ + "/router.nft";
  if (auto st = files::writeAtomic(file, rules); !st) return fail(st.error());
  if (auto st = step(nft({"-f", file}), "router nftables"); !st) return st;
  for (const char* relay : {kDroppedRelay, kWorkingRelay}) {
    if (auto st = step(t.ipIn(routerNs_, {"addr", "add", fmt::format("{}/32", relay), "dev", "lo"}), "relay address"); !st)
      return st;
  }
  for (int gw = 1; gw <= gatewayCount(); ++gw) {
    const int table = kReturnTable[gw];
    if (auto st = step(t.ipIn(routerNs_, {"rule", "add", "fwmark", std::to_string(gw), "lookup", std::to_string(table)}),
                       "return rule");
        !st)
      return st;
    if (auto st = step(t.ipIn(routerNs_, {"route", "replace", kTunnelNet, "dev", gatewayNo(gw).iface, "table",
                                          std::to_string(table)}),
                       "return route");
        !st)
      return st;
  }
  // While gateway 1 (which holds the tunnel range) is down, answers without a mark still
  // find the agent through gateway 2: the router's own answers (a probe's SYN-ACK, an echo
  // reply) need a route in the main table before their mark can steer them.
  if (auto st = fallbackRoute(); !st) return st;
  std::vector<std::string> rpConfs = {"all", "default", gw1_->iface};
  if (gw3_) rpConfs.push_back(gw3_->iface);
  for (const auto& conf : rpConfs) {
    if (auto st = step(netns::writeSysctl(routerNs_, fmt::format("net/ipv4/conf/{}/rp_filter", conf), "0"), "rp_filter");
        !st)
      return st;
  }
  // Both gateways answer the probe, on the lab's probe port (the failover settings') and on
  // the agent's default one. A closed port would not do: the kernel's reset carries no mark
  // and leaves by gateway 1, so gateway 2 would seem dead in every lab with two gateways.
  std::vector<const char*> probed = {kGateway1TunnelAddr, kGateway2TunnelAddr};
  if (gw3_) probed.push_back(kGateway3TunnelAddr);
  for (int port : {kProbePort, static_cast<int>(pathprobe::kDefaultProbePort)}) {
    for (const char* addr : probed) {
      auto l = probeListener::start(routerNs_, addr, port);
      if (!l) return fail(l.error());
      probeListeners_.push_back(std::move(*l));
    }
  }
  return ok();
}

Status Lab::setGatewayLink(int gateway, bool up) {
  if (gateway < 1 || gateway > gatewayCount()) return failf("lab: no gateway {}", gateway);
  const netns::Gateway& gw = gatewayNo(gateway);
  if (auto st = step(topo_.ipIn(routerNs_, {"link", "set", gw.iface, up ? "up" : "down"}), "gateway link"); !st)
    return st;
  if (!up || !twoGateways()) return ok();
  // A link going down takes its routes with it; the return table's, and gateway 2's fallback
  // in the main table, come back by hand.
  if (auto st = step(topo_.ipIn(routerNs_, {"route", "replace", kTunnelNet, "dev", gw.iface, "table",
                                            std::to_string(kReturnTable[gateway])}),
                     "return route");
      !st)
    return st;
  if (gateway == 1) return ok();
  return fallbackRoute();
}

Status Lab::fallbackRoute() {
  if (auto st = step(topo_.ipIn(routerNs_, {"route", "replace", kTunnelNet, "dev", gw2_->iface, "metric", "500"}),
                     "fallback route");
      !st)
    return st;
  // With gateways 1 and 2 both down, gateway 3's answers still need a way out.
  if (!gw3_) return ok();
  return step(topo_.ipIn(routerNs_, {"route", "replace", kTunnelNet, "dev", gw3_->iface, "metric", "600"}),
              "fallback route 3");
}

// The router's NAT for the agent's STUN requests alone (everything else keeps the agent's own
// address, as the rest of the lab expects), and coturn answering them. Ready once coturn's
// own client in the agent's namespace is told the gateways' public address.
Status Lab::sharedPublicAddress() {
  const std::string rules = fmt::format(
      "table ip torvane_lab_nat {{\n"
      "  chain post {{ type nat hook postrouting priority 100; policy accept;\n"
      "    ip saddr {} ip daddr {} udp dport {} snat to {}; }}\n"
      "}}\n",
      kAgentAddr, kStunAddr, kStunPort, kGatewayPublicAddr);
  const std::string file = work_ + "/router-nat.nft";
  if (auto st = files::writeAtomic(file, rules); !st) return fail(st.error());
  if (auto st = step(nft({"-f", file}), "router NAT"); !st) return st;
  process::Child::SpawnOptions so;
  so.logFile = logDir_ + "/stun.out";
  auto stun = process::Child::spawn(
      "ip", {"netns", "exec", cpNs_, "turnserver", "-n", "--stun-only", "-L", kStunAddr, "-p", std::to_string(kStunPort),
             "--no-tls", "--no-dtls", "--no-cli", "--simple-log", "--log-file", logDir_ + "/stun.log", "--pidfile",
             work_ + "/turnserver.pid"},
      so);
  if (!stun) return fail(wrap("lab: STUN server", stun.error()));
  stunChild_ = std::move(*stun);
  return waitFor(
      [&] {
        auto r = netns::run("ip",
                            {"netns", "exec", agentNs_, "timeout", "3", "turnutils_stunclient", "-p",
                             std::to_string(kStunPort), kStunAddr},
                            std::chrono::seconds(10));
        return r && r->find(fmt::format("UDP reflexive addr: {}:", kGatewayPublicAddr)) != std::string::npos;
      },
      std::chrono::seconds(20), "the STUN server to see the agent at the gateways' public address",
      std::chrono::milliseconds(200));
}

Status Lab::dropUDP(const std::string& addr, int port, bool drop) {
  const std::string element = fmt::format("{{ {} . {} }}", addr, port);
  return step(nft({drop ? "add" : "delete", "element", "inet", "torvane_lab", "dropped", element}), "udp drop");
}

Status Lab::dropTCP(const std::string& addr, int port, bool drop) {
  const std::string element = fmt::format("{{ {} . {} }}", addr, port);
  return step(nft({drop ? "add" : "delete", "element", "inet", "torvane_lab", "droppedTCP", element}), "tcp drop");
}

size_t Lab::probeConnections(int gateway) const {
  if (gateway < 1 || static_cast<size_t>(gateway) > probeListeners_.size()) return 0;
  return probeListeners_[static_cast<size_t>(gateway - 1)]->accepted();
}

std::chrono::steady_clock::time_point Lab::lastProbeConnection(int gateway) const {
  if (gateway < 1 || static_cast<size_t>(gateway) > probeListeners_.size()) return {};
  return probeListeners_[static_cast<size_t>(gateway - 1)]->lastAccepted();
}

Layout Lab::initialLayout() const {
  Layout l = Layout::of(twoGateways(), false);
  l.sharedRoute = opts_.sharedRoute;
  l.thirdGateway = opts_.thirdGateway;
  l.relayCandidates = opts_.relayCandidates;
  l.lanGateway = opts_.lanGateway;
  l.dnsFailureMode = opts_.dnsFailureMode;
  l.webGateway = opts_.webGateway;
  return l;
}

std::string Lab::controlPlaneURL() const { return fmt::format("https://{}:{}", kControlPlaneAddr, kControlPlanePort); }

std::string Lab::rootCAFile() const { return work_ + "/certs/root.pem"; }

std::string Lab::configJSON(const Layout& layout) const {
  OJson gateways = OJson::array();
  gateways.push_back(gatewayEntry("gw-1", "Lab Gateway", *gw1_, kGateway1Port, "10.100.0.1",
                                  {"10.100.0.1/32", kBehindNet}, "eu-central-1", 50.11, 8.68));
  OJson gw2 = gatewayEntry("gw-2", "Lab Exit", *gw2_, kGateway2Port, "10.100.1.1", {"10.100.1.1/32", kGateway2Net},
                           "eu-west-1", 53.35, -6.26);
  if (layout.relayCandidates) {
    // Position 0 is the gateway's own endpoint; rotation starts after it. The keepalive
    // keeps handshakes going out while nothing else is sent to this gateway.
    gw2["candidates"] = OJson::array({OJson{{"ip", kGatewayPublicAddr}, {"port", kGateway2Port}, {"proto", "udp"}, {"type", "host"}},
                                      OJson{{"ip", kDroppedRelay}, {"port", kGateway2Port}, {"proto", "udp"}, {"type", "relay"}},
                                      OJson{{"ip", kWorkingRelay}, {"port", kGateway2Port}, {"proto", "udp"}, {"type", "relay"}}});
    gw2["keepalive"] = 2;
  }
  if (layout.lanGateway) {
    gateways[0]["candidates"] = OJson::array(
        {OJson{{"ip", kGatewayPublicAddr}, {"port", kGateway1Port}, {"proto", "udp"}, {"type", "srflx"}},
         OJson{{"ip", kRouterAddr}, {"port", kGateway1Port}, {"proto", "udp"}, {"type", "host"}}});
  }
  if (layout.secondGateway) gateways.push_back(gw2);
  if (layout.thirdGateway && gw3_) {
    gateways.push_back(gatewayEntry("gw-3", "Lab Gateway 3", *gw3_, kGateway3Port, kGateway3TunnelAddr,
                                    {"10.100.2.1/32"}, "eu-north-1", 59.33, 18.07));
  }
  // Every layout has a version of its own: the agent asks with the version it holds, and an
  // unchanged one is answered "not modified", so a change the version missed never arrives.
  OJson answer = {{"policy_version", fmt::format("lab-{}{}{}{}{}{}{}", layout.secondGateway ? 2 : 1,
                                                  layout.exitRequired ? "x" : layout.exitOptional ? "o" : "",
                                                  layout.sharedRoute ? "s" : "", layout.relayCandidates ? "r" : "",
                                                  layout.dnsFailureMode.empty() ? "" : "-dns-" + layout.dnsFailureMode,
                                                  layout.webGateway ? "-swg" : "", layout.lanGateway ? "-lan" : "")
                                          .append(layout.thirdGateway ? "-3" : "")},
                  {"stun_servers", layout.lanGateway ? OJson::array({fmt::format("{}:{}", kStunAddr, kStunPort)})
                                                     : OJson::array()},
                  {"gateways", gateways},
                  {"allowed_routes", {kBehindNet}},
                  {"allowed_services", OJson::array()},
                  {"denied_services", OJson::array()},
                  {"org_name", "Lab Org"},
                  {"user_email", "dev@lab.test"}};
  if (!layout.registeredPublicKey.empty()) answer["registered_public_key"] = layout.registeredPublicKey;
  if (layout.sharedRoute) {
    answer["service_routes"] = OJson::array({OJson{
        {"service_id", kServiceID},
        {"name", "Behind"},
        {"cidr", kBehindNet},
        {"gateways", OJson::array({OJson{{"gateway_id", "gw-1"}, {"priority", 1}},
                                   OJson{{"gateway_id", "gw-2"}, {"priority", 2}}})}}});
    if (layout.thirdGateway) {
      answer["service_routes"][0]["gateways"].push_back(OJson{{"gateway_id", "gw-3"}, {"priority", 3}});
    }
  }
  if (!layout.dnsFailureMode.empty()) answer["dns_failure_mode"] = layout.dnsFailureMode;
  if (layout.webGateway && !inspectionCA_.certPEM.empty()) {
    answer["web_proxy"] = OJson{{"enabled", true},
                                {"proxy_url", kWebGatewayConfiguredURL},
                                {"tls_inspection_mode", "all_except_list"},
                                {"tls_inspection_trust_state", "active"},
                                {"tls_inspection_ca", inspectionCA_.certPEM},
                                {"tls_inspection_ca_fingerprint", inspectionCA_.fingerprint},
                                {"tls_inspection_ca_generation", 1},
                                {"tls_inspection_ready_gateway_ids", {"gw-1"}}};
  }
  if (layout.exitRequired) {
    answer["exit"] = OJson{{"mode", "require"},
                           {"selection_mode", "specific"},
                           {"allowed_gateway_ids", {"gw-2"}},
                           {"gateways", OJson::array({gw2})}};
  } else if (layout.exitOptional) {
    OJson gw1 = gateways.front();
    gw1["exit_capable"] = gw1["exit_enabled"] = true;
    answer["exit"] = OJson{{"mode", "optional"},
                           {"selection_mode", "auto"},
                           {"allowed_gateway_ids", {"gw-1", "gw-2"}},
                           {"gateways", OJson::array({gw1, gw2})}};
  }
  return answer.dump();
}

Status Lab::setLayout(const Layout& layout) {
  if (!server_) return fail("lab: devcp runs as a program; its configuration is fixed");
  server_->setConfigJSON(configJSON(layout));
  return ok();
}

Status Lab::admitAgent(const devcp::Registration& r) const {
  for (const netns::Gateway* gw : {gw1_, gw2_, gw3_}) {
    if (!gw) continue;
    if (auto st = gw->addPeer(r.publicKey, {r.tunnelIP + "/32"}); !st) return st;
  }
  return ok();
}

Status Lab::startDevcp() {
  const std::string certDir = work_ + "/certs";
  auto chain = devcp::generateChain({"cp.lab.test"}, {kControlPlaneAddr});
  if (!chain) return fail(wrap("lab: devcp certificates", chain.error()));
  if (auto st = devcp::saveChain(*chain, certDir); !st) return fail(wrap("lab: devcp certificates", st.error()));
  pins_ = {chain->rootPin, chain->intermediatePin, chain->leafPin};
  const std::string config = configJSON(initialLayout());

  if (opts_.devcpPath.empty()) {
    devcp::Options o;
    o.host = kControlPlaneAddr;
    o.port = kControlPlanePort;
    o.certDir = certDir;
    o.configJSON = config;
    o.enrollmentTokens = {opts_.enrollmentToken};
    o.autoApproveDevice = !opts_.deviceSignIn;
    o.onRegister = [this](const devcp::Registration& r) { return admitAgent(r); };
    return inNamespace(cpNs_, [&]() -> Status {
      auto srv = devcp::Server::Start(o);
      if (!srv) return fail(wrap("lab: devcp", srv.error()));
      server_ = std::move(*srv);
      return ok();
    });
  }

  const std::string configFile = work_ + "/devcp-config.json";
  if (auto st = files::writeAtomic(configFile, config); !st) return fail(st.error());
  const std::string out = logDir_ + "/devcp.out";
  // A log folder used before keeps the output of earlier runs: only this run's counts.
  const size_t earlier = files::readFile(out, 1 << 20).value_or("").size();
  process::Child::SpawnOptions so;
  so.logFile = out;
  // The gateway learns each agent as devcp registers it: `wg set` in the gateway's
  // namespace, arguments only.
  std::vector<std::string> args = {"netns", "exec", cpNs_, opts_.devcpPath, "--listen",
                                   fmt::format("{}:{}", kControlPlaneAddr, kControlPlanePort), "--cert-dir", certDir,
                                   "--config", configFile, "--enroll-token", opts_.enrollmentToken};
  if (opts_.deviceSignIn) args.emplace_back("--no-auto-approve");
  const bool twoGateways = opts_.secondGateway || opts_.sharedRoute || opts_.relayCandidates;
  if (twoGateways && !opts_.admitProgram.empty()) {
    args.insert(args.end(), {"--on-register", opts_.admitProgram, "--", "admit", routerNs_, gw1_->iface, gw2_->iface,
                             "{public_key}", "{tunnel_ip}"});
  } else {
    args.insert(args.end(), {"--on-register", "ip", "--", "netns", "exec", routerNs_, "wg", "set", gw1_->iface, "peer",
                             "{public_key}", "allowed-ips", "{tunnel_ip}/32"});
  }
  auto child = process::Child::spawn("ip", args, so);
  if (!child) return fail(wrap("lab: devcp", child.error()));
  devcpChild_ = std::move(*child);
  return waitFor(
      [&] {
        auto text = files::readFile(out, 1 << 20);
        return text && text->find("leaf pin:", earlier) != std::string::npos;
      },
      std::chrono::seconds(20), "devcp to listen");
}

Status Lab::startResolver() {
  constexpr int kBlockResponderPort = 5354;
  process::Child::SpawnOptions so;
  so.logFile = logDir_ + "/block-responder.out";
  auto responder = process::Child::spawn("ip", {"netns", "exec", routerNs_, LAB_BLOCK_RESPONDER_PATH, "127.0.0.1",
                                                std::to_string(kBlockResponderPort), kBlockCorrelationID},
                                         so);
  if (!responder) return fail(wrap("lab: block responder", responder.error()));
  blockResponderChild_ = std::move(*responder);
  // dnsmasq alone, no configuration file, cache or hosts file of the machine's: it answers
  // the private zone from its own records and nothing but the blocked zone leaves it.
  so.logFile = logDir_ + "/resolver.out";
  auto resolver = process::Child::spawn(
      "ip", {"netns", "exec", routerNs_, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
             "--no-hosts", "--no-negcache", "--cache-size=0", "--bind-interfaces",
             fmt::format("--listen-address={},{}", kResolverAddr, kOutsideResolverAddr), "--port=53", "--pid-file=", "--user=root",
             "--log-facility=-", "--log-queries", fmt::format("--host-record={},{}", kPrivateName, kPrivateNameAddr),
             fmt::format("--local=/{}/", kPrivateName),
             fmt::format("--server=/{}/127.0.0.1#{}", kBlockedZone, kBlockResponderPort)},
      so);
  if (!resolver) return fail(wrap("lab: resolver", resolver.error()));
  resolverChild_ = std::move(*resolver);
  // Both answer once the private name resolves and a blocked name comes back blocked.
  auto digInRouter = [&](const std::string& name, const std::string& type) {
    return netns::run("ip",
                      {"netns", "exec", routerNs_, "dig", "@" + std::string(kResolverAddr), "+tries=1", "+time=1",
                       name, type},
                      std::chrono::seconds(5));
  };
  return waitFor(
      [&] {
        auto priv = digInRouter(kPrivateName, "A");
        auto blocked = digInRouter(std::string("probe.") + kBlockedZone, "A");
        return priv && priv->find(kPrivateNameAddr) != std::string::npos && blocked &&
               blocked->find(kBlockCorrelationID) != std::string::npos;
      },
      std::chrono::seconds(20), "the lab resolver to answer");
}

std::string Lab::agentConfigPath() const { return programData_ + "/Torvane/agent.yaml"; }

std::string Lab::agentLogPath() const { return programData_ + "/Torvane/logs/agent.log"; }

Status Lab::startAgent(bool autoConnect) {
  if (opts_.wardendPath.empty()) return fail("lab: no wardend given");
  if (agent_ && agent_->running()) return fail("lab: wardend already runs");
  std::string yaml = fmt::format("control_plane:\n  url: {}\n", controlPlaneURL());
  if (opts_.heartbeatIntervalSec > 0) yaml += fmt::format("  heartbeat_interval: {}\n", opts_.heartbeatIntervalSec);
  yaml += fmt::format("log_level: debug\nwg:\n  iface: {}\nsecurity:\n  tls_pins:\n", agentIface_);
  for (const auto& p : pins_) yaml += fmt::format("    - \"{}\"\n", p);
  yaml += "  require_tls_pins: true\n";
  if (!opts_.deviceSignIn) {
    yaml += fmt::format("auth:\n  enrollment_token: \"{}\"\n",
                        opts_.agentEnrollmentToken.empty() ? opts_.enrollmentToken : opts_.agentEnrollmentToken);
  }
  yaml += fmt::format("preferences:\n  auto_connect: {}\n", autoConnect);
  if (!opts_.farwayPreferredRegions.empty()) {
    yaml += fmt::format("farway:\n  preferred_regions: [{}]\n", text::join(opts_.farwayPreferredRegions, ", "));
  }
  if (!opts_.failover.empty()) {
    yaml += "failover:\n";
    for (const auto& [key, value] : opts_.failover) yaml += fmt::format("  {}: {}\n", key, value);
  }
  if (auto st = files::writeAtomic(agentConfigPath(), yaml); !st) return fail(wrap("lab: agent.yaml", st.error()));
  process::Child::SpawnOptions so;
  // The egress proof must never aim at a public address: the lab is sealed, and by default
  // it aims at a lab host that no egress tunnel reaches.
  so.env = {"PROGRAMDATA=" + programData_, "SSL_CERT_FILE=" + rootCAFile(),
            fmt::format("TORVANE_INTERNET_PROBE={}", kInternetProbe),
            fmt::format("TORVANE_FARWAY_EGRESS_PROBE={}",
                        opts_.farwayEgressProbe.empty() ? kInternetVia1 : opts_.farwayEgressProbe),
            fmt::format("TORVANE_FARWAY_IFACE={}", farwayIface_)};
  so.logFile = logDir_ + "/wardend.out";
  auto child = process::Child::spawn("ip", {"netns", "exec", agentNs_, opts_.wardendPath, "-config", agentConfigPath()}, so);
  if (!child) return fail(wrap("lab: wardend", child.error()));
  agent_ = std::move(*child);
  return ok();
}

Status Lab::stopAgent(Duration grace) {
  if (!agent_) return ok();
  agent_->terminate(grace);
  agent_.reset();
  // Its engine child goes with it; wait so that the next start finds the interface free.
  return waitFor(
      [&] {
        return !platform::uapi::probe(platform::uapi::socketPath(agentIface_)) &&
               !platform::uapi::probe(platform::uapi::socketPath(farwayIface_));
      },
      std::chrono::seconds(10), "the agent's engines to end");
}

std::optional<pid_t> Lab::agentPid() const {
  if (!agent_) return std::nullopt;
  return agent_->pid();
}

bool Lab::agentRunning() { return agent_ && agent_->running(); }

std::string Lab::agentSocketPath() const { return programData_ + "/Torvane/agent.sock"; }

Result<std::unique_ptr<ipcclient::Client>> Lab::dialAgent(Duration limit) const {
  auto [ctx, cancel] = withTimeout(Context::background(), limit);
  auto c = ipcclient::Dial(ctx, {.path = agentSocketPath()});
  cancel();
  return c;
}

Result<ipc::StatusResult> Lab::agentStatus(Duration limit) const {
  auto c = dialAgent(limit);
  if (!c) return fail(c.error());
  auto [ctx, cancel] = withTimeout(Context::background(), limit);
  auto st = (*c)->GetStatus(ctx);
  cancel();
  return st;
}

std::string Lab::agentLog() const {
  auto text = files::readFile(agentLogPath(), 64 << 20);
  return text ? *text : std::string();
}


Result<std::string> Lab::inAgent(const std::string& program, const std::vector<std::string>& args, Duration timeout) const {
  std::vector<std::string> argv = {"netns", "exec", agentNs_, program};
  argv.insert(argv.end(), args.begin(), args.end());
  return netns::run("ip", argv, timeout);
}

bool Lab::pingBehindOnce(Duration wait) const { return pingOnce(kBehindAddr, wait); }

bool Lab::pingOnce(const std::string& addr, Duration wait) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  return inAgent("ping", {"-n", "-q", "-c", "1", "-W", fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0), addr},
                 wait + std::chrono::seconds(5))
      .has_value();
}

Status Lab::waitFirstPing(Duration limit) const {
  return inNamespace(agentNs_, [&]() -> Status {
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (fd < 0) return fail(systemError("icmp socket", errno));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, kBehindAddr, &to.sin_addr);
    const uint16_t id = static_cast<uint16_t>(::getpid() ^ 0x5a5a);
    auto start = std::chrono::steady_clock::now();
    for (uint16_t seq = 1;; ++seq) {
      if (std::chrono::steady_clock::now() - start > limit) {
        ::close(fd);
        return failf("no answer from {} within {} s", kBehindAddr,
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      }
      icmphdr echo{};
      echo.type = ICMP_ECHO;
      echo.un.echo.id = htons(id);
      echo.un.echo.sequence = htons(seq);
      echo.checksum = icmpChecksum(&echo, sizeof echo);
      // Unbound: the kernel picks the source for each echo from the route of that moment,
      // so the first echo after the tunnel's route appears carries the tunnel address.
      (void)::sendto(fd, &echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      pollfd pfd{fd, POLLIN, 0};
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
      while (std::chrono::steady_clock::now() < until) {
        int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        if (::poll(&pfd, 1, std::max(wait, 1)) <= 0) continue;
        char buf[1500];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
          const auto* ip = reinterpret_cast<const iphdr*>(buf);
          size_t hl = static_cast<size_t>(ip->ihl) * 4;
          if (static_cast<size_t>(n) < hl + sizeof(icmphdr)) continue;
          const auto* reply = reinterpret_cast<const icmphdr*>(buf + hl);
          if (reply->type == ICMP_ECHOREPLY && ntohs(reply->un.echo.id) == id && ip->saddr == to.sin_addr.s_addr) {
            ::close(fd);
            return ok();
          }
        }
      }
    }
  });
}

Result<Duration> Lab::bareTunnel(const std::string& privateKey, const std::string& tunnelIP) {
  const std::string iface = topo_.uniqueIfaceName('f');
  files::TempDir keyDir("lab-key");
  const std::string keyFile = keyDir.file("private.key");
  if (auto st = files::writeAtomic(keyFile, privateKey + "\n"); !st) return fail(st.error());

  auto start = std::chrono::steady_clock::now();
  process::Child::SpawnOptions so;
  so.env = {"WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=error"};
  auto engine = process::Child::spawn("ip", {"netns", "exec", agentNs_, "wireguard-go", "-f", iface}, so);
  if (!engine) return fail(engine.error());
  const std::string sock = platform::uapi::socketPath(iface);
  Status st = waitFor([&] { return platform::uapi::probe(sock).has_value(); }, std::chrono::seconds(10),
                      "the bare engine", std::chrono::milliseconds(1));
  auto cmd = [&](const std::string& program, const std::vector<std::string>& args) -> Status {
    if (!st) return st;
    auto r = inAgent(program, args);
    return r ? ok() : fail(r.error());
  };
  st = cmd("wg", {"set", iface, "private-key", keyFile, "peer", gw1_->publicKey, "endpoint",
                  fmt::format("{}:{}", kGatewayPublicAddr, kGateway1Port), "allowed-ips",
                  fmt::format("{},10.100.0.1/32", kBehindNet)});
  st = cmd("ip", {"addr", "add", tunnelIP + "/32", "dev", iface});
  st = cmd("ip", {"link", "set", iface, "up"});
  st = cmd("ip", {"route", "add", kBehindNet, "dev", iface});
  if (st) st = waitFirstPing(std::chrono::seconds(20));
  Duration took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  engine->terminate(std::chrono::seconds(3));
  std::error_code ec;
  fs::remove(sock, ec);
  if (!st) return fail(st.error());
  return took;
}

Result<std::pair<int, std::string>> Lab::requestFromAgent(const std::string& method, const std::string& path,
                                                          const std::string& token, const std::string& body) const {
  Result<std::pair<int, std::string>> out = fail("no request");
  Status st = inNamespace(agentNs_, [&]() -> Status {
    httplib::SSLClient c(kControlPlaneAddr, kControlPlanePort);
    c.set_ca_cert_path(rootCAFile().c_str());
    c.enable_server_certificate_verification(true);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    auto res = method == "POST" ? c.Post(path, h, body, "application/json") : c.Get(path, h);
    if (!res) return failf("{} {}: {}", method, path, httplib::to_string(res.error()));
    out = std::pair{res->status, res->body};
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

Status Lab::approveDevice(const std::string& code) const {
  auto res = requestFromAgent("GET", "/device?code=" + code, "");
  if (!res) return fail(wrap("approve the device sign-in", res.error()));
  if (res->first != 200) return failf("approve the device sign-in: devcp answered {}", res->first);
  return ok();
}

Status Lab::signInWithKelvoctl(const std::string& kelvoctl, Duration limit, std::ostream& show,
                               const std::function<bool()>& interrupted) {
  const Status stopped = fail("interrupted");
  // kelvoctl needs the agent's pipe.
  if (auto st = waitFor([&] { return interrupted() || dialAgent().has_value(); }, limit, "the agent's pipe"); !st) {
    return st;
  }
  if (interrupted()) return stopped;
  const std::string out = logDir_ + "/kelvoctl-login.out";
  // The code is read from this sign-in's output alone, also in a log folder used before.
  if (auto st = files::writeAtomic(out, ""); !st) return st;
  show << fmt::format("lab: signing in: PROGRAMDATA={} {} login --headless\n", programData_, kelvoctl);
  show.flush();
  process::Child::SpawnOptions so;
  so.env = {"PROGRAMDATA=" + programData_, "TORVANE_IPC_SOCKET=", "NO_COLOR=1"};
  so.logFile = out;
  auto login = process::Child::spawn(kelvoctl, {"login", "--headless"}, so);
  if (!login) return fail(wrap("kelvoctl login", login.error()));
  size_t shown = 0;
  std::optional<std::string> code;
  auto st = waitFor(
      [&] {
        relay(out, shown, show);
        code = deviceCodeIn(out);
        return interrupted() || code || !login->running();
      },
      limit, "kelvoctl to show the sign-in code", std::chrono::milliseconds(100));
  if (!st) return st;
  if (interrupted()) return stopped;
  if (code) {
    show << fmt::format("lab: approving code {} as you would in a browser: GET {}/device?code={} from the agent's namespace\n",
                        *code, controlPlaneURL(), *code);
    show.flush();
    if (auto approved = approveDevice(*code); !approved) return approved;
  }
  std::optional<int> rc;
  st = waitFor(
      [&] {
        rc = login->wait(std::chrono::milliseconds(100));
        relay(out, shown, show);
        return interrupted() || rc.has_value();
      },
      limit, "kelvoctl login to finish");
  if (!st) return st;
  if (interrupted()) return stopped;
  if (*rc != 0) return failf("kelvoctl login ended with code {}; see {}", *rc, out);
  return ok();
}

Result<process::Output> Lab::runKelvoctl(const std::string& kelvoctl, const std::vector<std::string>& args,
                                         Duration limit) const {
  process::Options o;
  o.env = {"PROGRAMDATA=" + programData(), "TORVANE_IPC_SOCKET=", "NO_COLOR=1"};
  o.combineOutput = false;
  auto [ctx, cancel] = withTimeout(Context::background(), limit);
  CancelGuard guard(cancel);
  return process::run(ctx, kelvoctl, args, o);
}

Result<std::string> Lab::agentWg(const std::string& what) const { return inAgent("wg", {"show", agentIface_, what}); }

std::string Lab::keyCarrying(const std::string& cidr) const {
  auto r = agentWg("allowed-ips");
  if (!r) return "";
  for (const auto& line : text::split(*r, "\n")) {
    auto f = text::fields(line);
    for (size_t i = 1; i < f.size(); ++i) {
      if (f[i] == cidr) return f[0];
    }
  }
  return "";
}

std::string tailLines(const std::string& text, size_t lines) {
  auto all = text::split(text, "\n");
  size_t from = all.size() > lines ? all.size() - lines : 0;
  return text::join(std::vector<std::string>(all.begin() + static_cast<long>(from), all.end()), "\n");
}

std::optional<std::string> lastLineWith(const std::string& text, const std::vector<std::string>& parts) {
  auto lines = text::split(text, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (std::ranges::all_of(parts, [&](const std::string& p) { return it->find(p) != std::string::npos; })) return *it;
  }
  return std::nullopt;
}

std::string Lab::trail() const {
  auto console = files::readFile(logDir_ + "/wardend.out");
  return fmt::format("--- agent log ---\n{}\n--- wardend.out ---\n{}", tailLines(agentLog()),
                     tailLines(console ? *console : console.error().message(), 20));
}

Status Lab::keepLogs(const std::string& dest) const {
  if (auto st = files::mkdirAll(dest, 0700); !st) return st;
  std::error_code ec;
  fs::copy(logDir_, dest, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) return failf("lab: keep the logs in {}: {}", dest, ec.message());
  return ok();
}

void Lab::keepLogsOfTheCase() const {
  if (!::testing::Test::HasFailure() && !std::getenv("TORVANE_LAB_KEEP_LOGS")) return;
  const char* root = std::getenv("TORVANE_LAB_FAILED_LOGS");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string dest = fmt::format("{}/{}-{}", root && *root ? root : "failed-logs",
                                       info ? info->name() : "outside-a-case", ::getpid());
  if (auto st = keepLogs(dest); !st) {
    ADD_FAILURE() << st.error().message();
    return;
  }
  std::cout << "the lab's logs are kept in " << fs::absolute(dest).string() << "\n";
}

std::string Lab::tunnelRoutes() const {
  auto r = inAgent("ip", {"route", "show", "dev", agentIface_});
  return r ? *r : std::string();
}

std::map<std::string, long> Lab::agentHandshakes() const {
  std::map<std::string, long> out;
  auto r = agentWg("latest-handshakes");
  if (!r) return out;
  for (const auto& line : text::split(*r, "\n")) {
    auto f = text::fields(line);
    if (f.size() == 2) out[f[0]] = std::atol(f[1].c_str());
  }
  return out;
}

Status Lab::waitForLogLine(size_t from, const std::vector<std::string>& parts, Duration limit) const {
  return waitFor(
      [&] {
        const std::string log = agentLog();
        return from <= log.size() && lastLineWith(log.substr(from), parts).has_value();
      },
      limit, fmt::format("a log line with \"{}\"", text::join(parts, "\" + \"")), std::chrono::milliseconds(100));
}

Status Lab::waitForStatus(const std::function<bool(const ipc::StatusResult&)>& cond, Duration limit,
                          const std::string& what, ipc::StatusResult* last) const {
  ipc::StatusResult seen;
  std::string lastError;
  auto st = waitFor(
      [&] {
        auto s = agentStatus();
        if (!s) {
          lastError = s.error().message();
          return false;
        }
        seen = *s;
        return cond(seen);
      },
      limit, what, std::chrono::milliseconds(100));
  if (last) *last = seen;
  if (!st) {
    return failf("{}\nlast status: {}\nlast pipe error: {}", st.error().message(), ipc::marshal(seen), lastError);
  }
  return ok();
}

Status Lab::waitFor(const std::function<bool()>& cond, Duration limit, const std::string& what, Duration every) {
  auto start = std::chrono::steady_clock::now();
  while (!cond()) {
    if (std::chrono::steady_clock::now() - start > limit) {
      return failf("lab: gave up waiting for {} after {} s", what,
                   std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    std::this_thread::sleep_for(every);
  }
  return ok();
}

}  // namespace torvane::lab
