// The agent lab: a whole small organisation in network namespaces, for the demo, the
// end-to-end engine test and the connect benchmark alike.
//
//   agent ns    lan0 192.168.77.2/24, default via 192.168.77.1; wardend runs here with
//      |        its own program-data folder
//   router ns   lan0 192.168.77.1/24; lo 198.51.100.1/32 (the gateways' public address:
//      |  \     gateway 1 on port 51820, gateway 2 on 51821); wireguard-go engines
//      |   \    configured with `wg` (tunnel addresses 10.100.0.1 and 10.100.1.1; gateway
//      |    \   1 also 100.64.0.1/24, the range devcp gives agents);
//      |    \   forwarding on
//      |     cp ns  lan0 192.0.2.10/24: devcp on port 8443
//   behind ns   lan0 10.88.0.1/24 and a route back to the tunnel range only, so that a
//               ping from the agent is answered through the tunnel or not at all; lo
//               203.0.113.1 and .2, hosts "on the internet" that only an exit node reaches:
//               the router sends answers from the first back through gateway 1 and from the
//               second through gateway 2, so an answer tells which exit carried the echo
//
// With sharedRoute both gateways serve the network behind them as one service route (gateway
// 1 first), each accepts TCP on kProbePort of its tunnel address (the liveness probe), and the
// router sends each answer back through the gateway that carried its request. With
// relayCandidates gateway 2 also offers UDP candidates: its own endpoint, one the router
// silently drops (kDroppedRelay) and one that works (kWorkingRelay).
// With thirdGateway (beside sharedRoute) a third gateway (tunnel address 10.100.2.1, port
// 51822) serves that network too, listed third, and answers the probe like the others.
// With lanGateway the agent and gateway 1 share a public address, as behind one NAT: the
// router rewrites the agent's STUN requests to come from the gateways' public address, so the
// STUN server (coturn in the cp namespace, kStunServer) tells the agent that address, which
// is gateway 1's "srflx" candidate; gateway 1 also offers a "host" candidate on the agent's
// own network (the router's LAN address, where its engine listens as well).
// With Options::resolver the router namespace also runs the gateways' resolver: dnsmasq on
// gateway 1's tunnel address (the resolver the configuration names for it), answering the
// private zone intranet.lab.test and forwarding blocked.lab.test to a responder that answers
// as a gateway's filter does, with NXDOMAIN and the block markers. The same resolver also
// answers on the router's LAN address, a resolver outside the tunnel that the agent's own
// network offers (what the DNS-leak guard must keep the computer from asking).
//
// With Options::webGateway the router also runs the secure web gateway: squid on gateway 1's
// tunnel address, port 3128, inspecting TLS (ssl-bump) with the inspection CA that devcp
// hands out in the configuration's web_proxy section (Layout::webGateway), and the network
// behind the gateway holds an HTTPS site (site.lab.test on the host behind) whose certificate
// comes from a lab CA that only squid trusts. squid keeps every file in a folder of its own
// and takes proxy connections from the tunnel range (and from the agent's LAN address, which
// reaches it only by a route a test adds once the tunnel is gone).
//
// devcp hands every registered agent's key and tunnel address to the gateways, as a real
// control plane programs its gateways, so the agent's first handshake is answered.
// The lab is sealed: the router has no route beyond the lab's own addresses, so nothing
// sent inside it leaves it. Everything the lab made (namespaces, processes, its work folder) goes when it is
// destroyed; the log folder stays when one was named.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"
#include "internal/ipc/types.hpp"
#include "internal/ipcclient/client.hpp"
#include "tests/netns/netns.hpp"
#include "tools/devcp/devcp.hpp"

namespace torvane::lab {

// A fresh WireGuard key pair (private, public), base64.
Result<std::pair<std::string, std::string>> keyPair();

struct Options {
  // The devcp program to run in its namespace; empty: devcp's server inside this process,
  // listening in that namespace (tests change its configuration directly).
  std::string devcpPath;
  // wardend; empty: the lab has no agent (the floor measurements).
  std::string wardendPath;
  // wardend's program-data folder (configuration, state, log). Empty: a folder inside the
  // lab's work folder, removed with it.
  std::string programData;
  // Kept after the lab ends: the agent's log folder points here, devcp's and wardend's
  // console output land here. Empty: inside the work folder.
  std::string logDir;
  std::string enrollmentToken = "lab-enroll";
  // The token in the agent's agent.yaml; empty: enrollmentToken (one devcp accepts).
  std::string agentEnrollmentToken;
  // A second gateway in the configuration from the start.
  bool secondGateway = false;
  // The agent starts signed out (no enrolment token in its agent.yaml) and devcp holds each
  // device sign-in until its code is approved (approveDevice), as a user would approve it.
  bool deviceSignIn = false;
  // control_plane.heartbeat_interval of the agent's agent.yaml, in seconds; 0: left out
  // (the agent's default).
  int heartbeatIntervalSec = 0;
  // See the top of this file.
  bool sharedRoute = false;
  bool thirdGateway = false;
  bool relayCandidates = false;
  bool lanGateway = false;
  // Keys of the failover section of the agent's agent.yaml, in order (short thresholds and
  // ticks for tests that wait for a failover).
  std::vector<std::pair<std::string, int>> failover;
  // The gateways' resolver and the blocked zone's responder (see above).
  bool resolver = false;
  // The configuration's "dns_failure_mode" from the start; empty: left out.
  std::string dnsFailureMode;
  // With devcpPath and a second gateway: the lab program, whose `admit` command devcp's
  // register hook runs to hand each agent to both gateways. Empty: devcp hands agents to
  // gateway 1 only, with `wg set`.
  std::string admitProgram;
  // The web gateway and the site behind it (see above); the first configuration names it.
  bool webGateway = false;
  // Where wardend proves that a Farway egress tunnel reaches the internet (an IPv4 address
  // answering TCP on 443 behind the egress gateways); empty: a lab host no tunnel reaches.
  std::string farwayEgressProbe;
  // farway.preferred_regions of the agent's agent.yaml (where the path watchdog moves to).
  std::vector<std::string> farwayPreferredRegions;
};

// The last `lines` lines of text.
std::string tailLines(const std::string& text, size_t lines = 40);
// The last line of text that holds every one of parts.
std::optional<std::string> lastLineWith(const std::string& text, const std::vector<std::string>& parts);

// The configuration devcp serves: gateway 1, optionally gateway 2 as a peer, optionally
// gateway 2 offered as the required exit gateway, or both offered as exit nodes the user
// may enable and choose between.
struct Layout {
  bool secondGateway = false;
  bool exitRequired = false;
  bool exitOptional = false;
  // Served as the key devcp has registered for the agent; empty: the agent's own.
  std::string registeredPublicKey;
  // Both gateways listed for the network behind them, gateway 1 first.
  bool sharedRoute = false;
  // Gateway 3 as a peer too, listed third for that network with sharedRoute.
  bool thirdGateway = false;
  // Gateway 2 with its UDP candidates.
  bool relayCandidates = false;
  // The STUN server, and gateway 1 with its public and LAN candidates (see the top).
  bool lanGateway = false;
  // The configuration's "dns_failure_mode"; empty: left out.
  std::string dnsFailureMode;
  // The web_proxy section naming the lab's web gateway with its inspection root (only in a
  // lab built with Options::webGateway).
  bool webGateway = false;

  static Layout of(bool secondGateway, bool exitRequired, std::string registeredPublicKey = "") {
    Layout l;
    l.secondGateway = secondGateway;
    l.exitRequired = exitRequired;
    l.registeredPublicKey = std::move(registeredPublicKey);
    return l;
  }
  // Both gateways as peers and both offered as exit nodes in mode "optional".
  static Layout optionalExits() {
    Layout l = of(true, false);
    l.exitOptional = true;
    return l;
  }
};

class Lab {
 public:
  static constexpr const char* kAgentAddr = "192.168.77.2";
  static constexpr const char* kRouterAddr = "192.168.77.1";
  static constexpr const char* kGatewayPublicAddr = "198.51.100.1";
  static constexpr int kGateway1Port = 51820;
  static constexpr int kGateway2Port = 51821;
  static constexpr int kGateway3Port = 51822;  // thirdGateway
  static constexpr const char* kControlPlaneAddr = "192.0.2.10";
  static constexpr int kControlPlanePort = 8443;
  static constexpr const char* kBehindAddr = "10.88.0.1";
  static constexpr const char* kBehindNet = "10.88.0.0/24";
  static constexpr const char* kGateway2Net = "10.87.0.0/24";  // routed to gateway 2 only
  static constexpr const char* kTunnelNet = "100.64.0.0/24";
  // Internet hosts answering through gateway 1 and gateway 2 respectively (see above).
  static constexpr const char* kInternetVia1 = "203.0.113.1";
  static constexpr const char* kInternetVia2 = "203.0.113.2";
  // What wardend probes to learn whether the internet answers, in place of a public address.
  static constexpr const char* kInternetProbe = "203.0.113.1:443";
  // What each gateway answers the liveness probe on (besides the agent's default port), and its two relay
  // candidates (relayCandidates), on the router beside its public address.
  static constexpr int kProbePort = 2222;
  static constexpr const char* kGateway1TunnelAddr = "10.100.0.1";
  static constexpr const char* kGateway2TunnelAddr = "10.100.1.1";
  static constexpr const char* kGateway3TunnelAddr = "10.100.2.1";
  static constexpr const char* kDroppedRelay = "198.51.100.2";
  static constexpr const char* kWorkingRelay = "198.51.100.3";
  // The STUN server (lanGateway).
  static constexpr const char* kStunAddr = "192.0.2.10";
  static constexpr int kStunPort = 3478;
  static constexpr const char* kServiceID = "svc-behind";
  // The gateways' resolver (Options::resolver): gateway 1's tunnel address, port 53.
  static constexpr const char* kResolverAddr = "10.100.0.1";
  // The same resolver outside the tunnel, on the agent's LAN.
  static constexpr const char* kOutsideResolverAddr = "192.168.77.1";
  static constexpr const char* kPrivateName = "intranet.lab.test";
  static constexpr const char* kPrivateNameAddr = "10.88.0.1";
  // Any name under this zone comes back blocked, with this correlation identifier. It has
  // the gateways' form ("CF-" and letters, digits, "-" or "_"): the block page records no
  // block whose identifier has any other, so a lab id of another shape never reaches a page.
  static constexpr const char* kBlockedZone = "blocked.lab.test";
  static constexpr const char* kBlockCorrelationID = "CF-LAB-BLOCK-1";
  // The web gateway (Options::webGateway): squid's listener on gateway 1's tunnel address.
  // The configuration's proxy URL names another host on purpose: the agent must address the
  // proxy on a connected gateway, never where the URL points.
  static constexpr const char* kWebGatewayAddr = "10.100.0.1";
  static constexpr int kWebGatewayPort = 3128;
  static constexpr const char* kWebGatewayConfiguredURL = "http://swg.lab.test:3128";
  // The HTTPS site behind the gateway, known by this name to squid only.
  static constexpr const char* kSiteName = "site.lab.test";
  static constexpr const char* kSiteURL = "https://site.lab.test/";

  static Result<std::unique_ptr<Lab>> build(Options opts);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // --- control plane ---
  std::string controlPlaneURL() const;
  const std::vector<std::string>& pins() const { return pins_; }
  std::string rootCAFile() const;
  // The in-process server (null when devcp runs as a program).
  devcp::Server* devcp() { return server_.get(); }
  std::string configJSON(const Layout& layout) const;
  // Serves another configuration (in-process devcp only).
  Status setLayout(const Layout& layout);

  // --- the web gateway (Options::webGateway) ---
  // The authority squid signs inspected connections with, as devcp hands it out.
  const devcp::InspectionCA& inspectionCA() const { return inspectionCA_; }
  // What squid has logged of the requests it served.
  std::string webGatewayAccessLog() const;
  // curl in the agent's namespace fetching the site through `proxy`, verifying against the
  // system store alone: (curl's exit code, the HTTP status or curl's error text).
  std::pair<int, std::string> fetchSiteThrough(const std::string& proxy) const;

  // --- gateways ---
  const netns::Gateway& gateway1() const { return *gw1_; }
  const netns::Gateway& gateway2() const { return *gw2_; }
  // Only in a lab built with thirdGateway.
  const netns::Gateway& gateway3() const { return *gw3_; }
  // Adds the agent's key to every gateway (what devcp's registration hook runs).
  Status admitAgent(const devcp::Registration& r) const;
  // The layout devcp serves first, from the options.
  Layout initialLayout() const;
  // Takes gateway 1, 2 (or 3) off the network (its engine's interface down: nothing goes in or
  // out of it, handshakes included) or brings it back.
  Status setGatewayLink(int gateway, bool up);
  // Starts or stops the router silently dropping UDP to addr:port.
  Status dropUDP(const std::string& addr, int port, bool drop);
  // The same for TCP (what reaches a gateway's tunnel address, such as a liveness probe).
  Status dropTCP(const std::string& addr, int port, bool drop);
  // Liveness-probe connections gateway 1, 2 (or 3) has accepted on kProbePort.
  size_t probeConnections(int gateway) const;
  // When gateway 1 or 2 last accepted one; the epoch when none.
  std::chrono::steady_clock::time_point lastProbeConnection(int gateway) const;

  // --- the agent ---
  const std::string& agentNs() const { return agentNs_; }
  const std::string& routerNs() const { return routerNs_; }
  const std::string& cpNs() const { return cpNs_; }
  const std::string& behindNs() const { return behindNs_; }
  const std::string& programData() const { return programData_; }
  const std::string& agentIface() const { return agentIface_; }
  // The agent's Farway egress interface, named per lab like its tunnel.
  const std::string& farwayIface() const { return farwayIface_; }
  std::string agentLogPath() const;
  std::string agentConfigPath() const;
  // Starts wardend in the agent namespace, or fails if one runs. With autoConnect off it
  // waits for a connect command that nothing sends: the agent stays idle, disconnected.
  Status startAgent(bool autoConnect = true);
  // The wardend program the next startAgent runs (a benchmark alternates two builds).
  void setWardendPath(std::string path) { opts_.wardendPath = std::move(path); }
  // SIGTERM, then SIGKILL after `grace`; waits until its engine is gone.
  Status stopAgent(Duration grace = std::chrono::seconds(10));
  std::optional<pid_t> agentPid() const;
  // Started and not yet ended.
  bool agentRunning();
  // What the agent has logged so far.
  std::string agentLog() const;
  // Runs a program in the agent namespace.
  Result<std::string> inAgent(const std::string& program, const std::vector<std::string>& args,
                              Duration timeout = std::chrono::seconds(30)) const;
  // One echo of at most `wait` to the host behind the gateway, from the agent namespace.
  bool pingBehindOnce(Duration wait = std::chrono::milliseconds(500)) const;
  // The same to any address.
  bool pingOnce(const std::string& addr, Duration wait = std::chrono::milliseconds(500)) const;
  // Sends echoes to the host behind the gateway from the agent namespace every 10 ms, each
  // from the source address the route of the moment gives, until one is answered or
  // `limit` passes.
  Status waitFirstPing(Duration limit) const;
  // A bare wireguard-go engine in the agent namespace brought up by `wg` and `ip` with
  // this key and tunnel address, peered with gateway 1, carrying the network behind it;
  // returns the time from the engine's start to the first answered ping, and removes it.
  // The gateway must already know the key.
  Result<Duration> bareTunnel(const std::string& privateKey, const std::string& tunnelIP);
  // One HTTPS request to devcp from the agent namespace over a new connection, trusting
  // devcp's root: (status, body).
  Result<std::pair<int, std::string>> requestFromAgent(const std::string& method, const std::string& path,
                                                       const std::string& token, const std::string& body = "") const;
  // Approves a device sign-in as its user would in a browser on the agent's computer:
  // GET /device?code=CODE at devcp, from the agent namespace.
  Status approveDevice(const std::string& code) const;
  // Signs the agent in as a user would: `kelvoctl login --headless` starts the device flow
  // and prints the address and code, the code is approved (approveDevice), and kelvoctl
  // reports the sign-in. kelvoctl's output goes to `show` as it comes and stays in the log
  // folder as kelvoctl-login.out. Every wait is bounded by `limit` and ends early, failing,
  // once `interrupted` holds.
  Status signInWithKelvoctl(const std::string& kelvoctl, Duration limit, std::ostream& show,
                            const std::function<bool()>& interrupted = [] { return false; });
  // kelvoctl (the program at `kelvoctl`) against the agent, run as a user would: it finds the
  // agent's socket from the program-data folder, and prints without colour. Ends within limit.
  Result<process::Output> runKelvoctl(const std::string& kelvoctl, const std::vector<std::string>& args,
                                      Duration limit) const;
  // The agent's tunnel, as its engine reports it: `wg show <iface> <what>`.
  Result<std::string> agentWg(const std::string& what) const;
  // The public key of the gateway whose peer carries cidr in the agent's engine; empty: none.
  std::string keyCarrying(const std::string& cidr) const;
  // The agent's pipe: the socket follows its program-data folder. A file-system socket, so
  // it is reached from any namespace. Dialled as kelvoctl does: only to a server run by root.
  std::string agentSocketPath() const;
  Result<std::unique_ptr<ipcclient::Client>> dialAgent(Duration limit = std::chrono::seconds(5)) const;
  // One GetStatus over a new connection, bounded by `limit`.
  Result<ipc::StatusResult> agentStatus(Duration limit = std::chrono::seconds(5)) const;

  // --- what the tests look at ---
  // The end of the agent's log and of wardend's console output (where a wardend that ended
  // before logging says why): what to show when a wait fails.
  std::string trail() const;
  // Copies the whole log folder (the agent's log, wardend's, devcp's and the gateways'
  // output) to `dest`, which is made; a failed test keeps it there, as the lab's own folder
  // goes with the lab.
  Status keepLogs(const std::string& dest) const;
  // For a test's TearDown: the trail shows only the log's end, and a failure under load is
  // understood from the whole of it, so a failed case keeps every log of its lab
  // (TORVANE_LAB_FAILED_LOGS, else failed-logs/ in the working folder). TORVANE_LAB_KEEP_LOGS
  // set keeps a passed case's too, to set beside a failed one.
  void keepLogsOfTheCase() const;
  // The routes of the agent namespace that go through its tunnel.
  std::string tunnelRoutes() const;
  // The peers of the agent's engine by public key, each with its latest handshake in Unix
  // seconds (0: none yet).
  std::map<std::string, long> agentHandshakes() const;
  // Waits until the agent's log, from byte `from` on, holds a line with every one of parts.
  Status waitForLogLine(size_t from, const std::vector<std::string>& parts, Duration limit) const;
  // Waits until the agent's status, read over its pipe, meets cond; `last` receives the last
  // status read (also when the wait fails).
  Status waitForStatus(const std::function<bool(const ipc::StatusResult&)>& cond, Duration limit,
                       const std::string& what, ipc::StatusResult* last = nullptr) const;

  // Polls cond every `every` until it holds or `limit` passes; the error names `what` and
  // the time waited.
  static Status waitFor(const std::function<bool()>& cond, Duration limit, const std::string& what,
                        Duration every = std::chrono::milliseconds(50));

  const std::string& logDir() const { return logDir_; }
  netns::Topology& topology() { return topo_; }

 private:
  Lab() = default;
  Status buildNetwork();
  Status internetBehindExits();
  Status startDevcp();
  Status pathResilienceNetwork();
  Status sharedPublicAddress();
  // The main table's route to the tunnel range through gateway 2, behind gateway 1's own.
  Status fallbackRoute();
  // The configuration lists two gateways from the start.
  bool twoGateways() const {
    return opts_.secondGateway || opts_.sharedRoute || opts_.relayCandidates || opts_.thirdGateway;
  }
  // The gateways this lab runs: 2, or 3 with thirdGateway.
  int gatewayCount() const { return opts_.thirdGateway ? 3 : 2; }
  Status nft(const std::vector<std::string>& args) const;
  const netns::Gateway& gatewayNo(int gateway) const { return gateway == 1 ? *gw1_ : gateway == 2 ? *gw2_ : *gw3_; }

  // Accepts and closes connections on one gateway's tunnel address, counting them.
  class probeListener;
  Status startResolver();
  Status makeWebGatewayCerts();
  Status startWebGateway();
  void stopWebGateway();

  Options opts_;
  netns::Topology topo_;
  std::string work_;  // removed in the destructor
  std::string agentNs_, routerNs_, cpNs_, behindNs_;
  const netns::Gateway* gw1_ = nullptr;
  const netns::Gateway* gw2_ = nullptr;
  const netns::Gateway* gw3_ = nullptr;
  std::unique_ptr<devcp::Server> server_;
  std::optional<process::Child> devcpChild_;
  std::optional<process::Child> resolverChild_, blockResponderChild_, stunChild_;
  devcp::InspectionCA inspectionCA_;
  devcp::CertChain siteChain_;
  // squid's own folder (outside the work folder: squid drops to its own user, which must
  // reach it) and the name its shared memory segments carry.
  std::string webGatewayDir_, webGatewayService_;
  std::optional<process::Child> webGatewayChild_, siteChild_;
  std::vector<std::string> pins_;
  std::string programData_, agentIface_, farwayIface_, logDir_;
  std::optional<process::Child> agent_;
  std::vector<std::unique_ptr<probeListener>> probeListeners_;
};

// Short failover ticks and thresholds (Options::failover), so that a failover is a matter of
// seconds: the failover tests and the demo.
inline const std::vector<std::pair<std::string, int>> kFastFailover = {
    {"check_interval_sec", 1},           {"min_hold_sec", 5},
    {"gateway_probe_fail_threshold", 2}, {"gateway_probe_timeout_ms", 300},
    {"gateway_probe_port", Lab::kProbePort}, {"standby_gateway_probe_sec", 1},
};

}  // namespace torvane::lab
