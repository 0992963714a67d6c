// Farway public egress end to end in the namespace lab: two regions, each a WireGuard egress
// gateway in a namespace of its own in front of a stand-in public host that answers with its
// region's name (both hosts have the same address, so only the tunnel decides which one
// answers). The control plane opts the agent in: it enrols, writes its owner-only
// configuration file and brings its egress tunnel up, and the public host answers through
// the region's gateway; a region switch over the pipe (kelvoctl farway) and one a routing
// rule asks for move the traffic;
// a revoke removes the tunnel, the file, its routes and the IPv6 block. The path watchdog
// keeps a healthy region, moves the egress once the region's probes are lost (dropped by
// nftables at its gateway: this kernel has no netem) and keeps it there during the lockout.
// Root only; skips elsewhere.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/sockets.hpp"
#include "tests/lab/lab.hpp"

namespace torvane {
namespace {

// A listener thread takes at most this many connections.
constexpr int kMaxAccepted = 1 << 20;

using namespace std::chrono_literals;
using lab::Lab;

constexpr auto kConnectLimit = 60s;
// Enrolment follows the first applied configuration; the credentials request collects the
// posture first, whose checks may take a while on a busy machine.
constexpr auto kEnrolLimit = 90s;
constexpr auto kSwitchLimit = 30s;
constexpr auto kCommandLimit = 60s;
// The path watchdog probes every 10 s and switches after three breaches in a row.
constexpr auto kWatchdogLimit = 90s;
constexpr auto kWatchdogRounds = 45s;

// Same address in both regions: what answers tells which region carried the traffic. It is
// also where the agent proves that a new egress tunnel reaches the internet.
constexpr const char* kPublicHost = "203.0.113.50";
constexpr int kPublicPort = 8080;
// The agent proves a new egress tunnel by a TCP connection to the public host on this port.
constexpr int kEgressProofPort = 443;
// A port on the egress endpoint's address that the egress never uses.
constexpr int kOtherEndpointPort = 8443;
constexpr size_t kNameBytes = 16;
// Where the agent asks for credentials, at enrolment and at renewal.
constexpr const char* kCredentialsPath = "/v1/agent/kelvo-farway/credentials";

struct Region {
  std::string name, pop, routerCIDR, gatewayCIDR, routerAddr, gatewayAddr, tunnelPrefix;
  int port = 0;
};
const std::vector<Region> kRegions = {
    {"eu-central", "pop-eu-1", "198.51.100.17/30", "198.51.100.18/30", "198.51.100.17", "198.51.100.18", "10.201.0",
     51830},
    {"us-east", "pop-us-1", "198.51.100.21/30", "198.51.100.22/30", "198.51.100.21", "198.51.100.22", "10.202.0",
     51831},
};

// Accepts TCP connections in a namespace; each gets `answer` (padded to kNameBytes, may be
// empty) and is closed.
class Answerer {
 public:
  static Result<std::unique_ptr<Answerer>> start(const std::string& ns, const std::string& addr, int port,
                                                 std::string answer) {
    std::unique_ptr<Answerer> a(new Answerer());
    a->answer_ = std::move(answer);
    a->answer_.resize(a->answer_.empty() ? 0 : kNameBytes, ' ');
    auto at = platform::AddrPort::parse(fmt::format("{}:{}", addr, port));
    if (!at) return fail(at.error());
    auto intr = platform::NetInterrupt::make();
    if (!intr) return fail(intr.error());
    a->intr_.emplace(std::move(*intr));
    auto st = netns::inNamespace(ns, [&]() -> Status {
      auto sock = platform::TcpListener::listen(*at);
      if (!sock) return fail(sock.error());
      a->sock_.emplace(std::move(*sock));
      return ok();
    });
    if (!st) return fail(st.error());
    a->thread_ = std::jthread([p = a.get()] {
      // Until shutdown ends the accept; bounded all the same, far above what a lab sees.
      for (int i = 0; i < kMaxAccepted; i++) {
        auto conn = p->sock_->accept();
        if (!conn) break;
        if (p->answer_.empty()) continue;
        const auto* data = reinterpret_cast<const uint8_t*>(p->answer_.data());
        (void)conn->writeAll({data, p->answer_.size()}, platform::NetClock::now() + 2s, *p->intr_);
      }
    });
    return a;
  }
  ~Answerer() {
    intr_->fire();
    sock_->shutdown();
    thread_.join();
  }

 private:
  Answerer() = default;
  std::string answer_;
  std::optional<platform::NetInterrupt> intr_;
  std::optional<platform::TcpListener> sock_;
  std::jthread thread_;
};

class FarwayNetns : public ::testing::Test {
 protected:
  virtual void configure(lab::Options&) {}

  void TearDown() override {
    if (lab_) lab_->keepLogsOfTheCase();
  }
  void SetUp() override {
    TORVANE_NETNS_REQUIRE();
    lab::Options o;
    o.wardendPath = WARDEND_PATH;
    o.farwayEgressProbe = kPublicHost;
    configure(o);
    auto built = Lab::build(o);
    ASSERT_TRUE(built) << built.error().message();
    lab_ = std::move(*built);
    ASSERT_NO_FATAL_FAILURE(buildRegions());
  }

  // Each region: a namespace behind the router, its egress gateway, the public host and a
  // listener on the gateway's endpoint for the agent's path probe.
  void buildRegions() {
    auto& topo = lab_->topology();
    std::vector<devcp::FarwayRegion> regions;
    for (const auto& r : kRegions) {
      auto ns = topo.addNamespace("fw");
      ASSERT_TRUE(ns) << ns.error().message();
      ASSERT_TRUE(topo.connect(lab_->routerNs(), r.routerCIDR, *ns, r.gatewayCIDR));
      ASSERT_TRUE(topo.ipIn(*ns, {"route", "add", "default", "via", r.routerAddr}));
      ASSERT_TRUE(topo.ipIn(*ns, {"addr", "add", std::string(kPublicHost) + "/32", "dev", "lo"}));
      netns::GatewayOptions go;
      go.addresses = {r.tunnelPrefix + ".1/24"};
      go.listenPort = r.port;
      auto gw = topo.startGateway(*ns, go);
      ASSERT_TRUE(gw) << gw.error().message();
      gateways_[r.name] = *gw;
      regionNs_[r.name] = *ns;
      for (int port : {kPublicPort, kEgressProofPort}) {
        auto host = Answerer::start(*ns, kPublicHost, port, r.name);
        ASSERT_TRUE(host) << host.error().message();
        answerers_.push_back(std::move(*host));
      }
      // The endpoint's address answers TCP on another port as well: which the kill switch
      // must not let out.
      for (int port : {r.port, kOtherEndpointPort}) {
        auto probe = Answerer::start(*ns, r.gatewayAddr, port, "");
        ASSERT_TRUE(probe) << probe.error().message();
        answerers_.push_back(std::move(*probe));
      }
      devcp::FarwayRegion fr;
      fr.name = r.name;
      fr.popID = r.pop;
      fr.endpoint = fmt::format("{}:{}", r.gatewayAddr, r.port);
      fr.serverPublicKey = (*gw)->publicKey;
      fr.tunnelPrefix = r.tunnelPrefix;
      regions.push_back(fr);
    }
    devcp::Server& cp = *lab_->devcp();
    cp.setFarwayRegions(regions);
    // The control plane programs the region's gateway before the agent hears back.
    cp.setOnFarwayPeer([this](const devcp::FarwayPeerChange& c) -> Status {
      auto it = gateways_.find(c.region);
      if (it == gateways_.end()) return failf("no gateway for region {}", c.region);
      if (!c.added) return it->second->removePeer(c.publicKey);
      return it->second->addPeer(c.publicKey, {c.tunnelCIDR});
    });
    cp.setDesiredRegion({kRegions[0].name, "rule-lab", "prefer", false});
    cp.setFarwayOptIn(true);
  }

  // The name the public host answers with from the agent's namespace; empty when it cannot
  // be reached.
  std::string publicHostName() const {
    std::string name;
    (void)netns::inNamespace(lab_->agentNs(), [&]() -> Status {
      auto to = platform::AddrPort::parse(fmt::format("{}:{}", kPublicHost, kPublicPort));
      auto intr = platform::NetInterrupt::make();
      if (!to || !intr) return fail("setup");
      auto conn = platform::TcpStream::dial(*to, platform::NetClock::now() + 2s, *intr);
      if (!conn) return fail(conn.error());
      std::string buf(kNameBytes, '\0');
      auto st = conn->readFull({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}, platform::NetClock::now() + 2s,
                               *intr);
      if (!st) return st;
      name = std::string(text::trimSpace(buf));
      return ok();
    });
    return name;
  }

  // Whether a TCP connection from the agent's namespace to addr:port is accepted.
  bool tcpConnects(const std::string& addr, int port) const {
    auto st = netns::inNamespace(lab_->agentNs(), [&]() -> Status {
      auto to = platform::AddrPort::parse(fmt::format("{}:{}", addr, port));
      auto intr = platform::NetInterrupt::make();
      if (!to || !intr) return fail("setup");
      auto conn = platform::TcpStream::dial(*to, platform::NetClock::now() + 2s, *intr);
      if (!conn) return fail(conn.error());
      return ok();
    });
    return st.has_value();
  }

  void waitForPublicHost(const std::string& want, Duration limit) {
    std::string last;
    auto st = Lab::waitFor(
        [&] {
          last = publicHostName();
          return last == want;
        },
        limit, "the public host to answer through " + want, 500ms);
    ASSERT_TRUE(st) << st.error().message() << " (last answer: \"" << last << "\")\n"
                    << inAgentOr("ip", {"route"}) << "\n"
                    << lab_->trail();
  }

  ipc::FarwayStatusResult farwayStatus() const {
    auto c = lab_->dialAgent();
    if (!c) return {};
    auto st = (*c)->FarwayStatus(Context::background());
    (void)(*c)->Close();
    return st ? *st : ipc::FarwayStatusResult{};
  }

  void waitForFarway(const std::function<bool(const ipc::FarwayStatusResult&)>& cond, Duration limit,
                     const std::string& what) {
    ipc::FarwayStatusResult last;
    auto st = Lab::waitFor(
        [&] {
          last = farwayStatus();
          return cond(last);
        },
        limit, what, 250ms);
    ASSERT_TRUE(st) << st.error().message() << " (state " << last.State << ", region " << last.PopRegion
                    << ", error " << last.LastErrorMessage << ")\n"
                    << lab_->trail();
  }

  // kelvoctl against the lab's agent, which must end with `wantExit`; its output.
  std::string kelvoctl(const std::vector<std::string>& args, int wantExit = 0) {
    auto r = lab_->runKelvoctl(KELVOCTL_PATH, args, kCommandLimit);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return "";
    EXPECT_EQ(r->exitCode, wantExit) << "kelvoctl " << text::join(args, " ") << ":\n" << r->out << r->err;
    return r->out + r->err;
  }

  std::string inAgentOr(const std::string& program, const std::vector<std::string>& args) const {
    auto r = lab_->inAgent(program, args);
    return r ? *r : "(" + program + " failed: " + r.error().message() + ")";
  }

  // The configuration file the agent wrote, if any.
  std::string confPath() const { return lab_->programData() + "/Torvane/wg/kelvofarway.conf"; }

  // Transfer counters of the agent's peer at a region's gateway (received bytes).
  long receivedAt(const std::string& region) const {
    auto out = gateways_.at(region)->wg({"show", gateways_.at(region)->iface, "transfer"});
    if (!out) return 0;
    long total = 0;
    for (const auto& line : text::split(*out, "\n")) {
      auto f = text::fields(line);
      if (f.size() >= 2) total += std::atol(f[1].c_str());
    }
    return total;
  }

  // The agent connected and enrolled in the first region, whose public host answers.
  void startEnrolled() {
    ASSERT_TRUE(lab_->startAgent());
    auto st = Lab::waitFor([&] { return lab_->pingBehindOnce(500ms); }, kConnectLimit,
                           "wardend to carry a ping to the host behind the gateways", 200ms);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
    ASSERT_NO_FATAL_FAILURE(waitForFarway([](const auto& f) { return f.State == "active"; }, kEnrolLimit,
                                          "Farway to become active"));
    ASSERT_NO_FATAL_FAILURE(waitForPublicHost(kRegions[0].name, kSwitchLimit));
  }

  // Drops (or stops dropping) the agent's path probes, TCP to the region's endpoint, at the
  // region's gateway; the tunnel's own datagrams pass.
  void dropProbes(const Region& r, bool drop) {
    const std::string& ns = regionNs_.at(r.name);
    auto nft = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"netns", "exec", ns, "nft"});
      auto out = netns::run("ip", args);
      ASSERT_TRUE(out) << out.error().message();
    };
    if (!drop) return nft({"delete", "table", "inet", "probedrop"});
    nft({"add", "table", "inet", "probedrop"});
    nft({"add", "chain", "inet", "probedrop", "in", "{", "type", "filter", "hook", "input", "priority", "0", ";", "}"});
    nft({"add", "rule", "inet", "probedrop", "in", "tcp", "dport", std::to_string(r.port), "drop"});
  }

  // Holds for `span` that the egress stays in `region` (a bounded watch, not a wait).
  void expectRegionHolds(const std::string& region, Duration span, const std::string& why) {
    std::string moved;
    auto st = Lab::waitFor(
        [&] {
          auto f = farwayStatus();
          if (f.State == "active" && f.PopRegion != region) moved = f.PopRegion;
          return !moved.empty();
        },
        span, "the egress to leave " + region, 1s);
    EXPECT_FALSE(st) << why << ": moved to " << moved << "\n" << lab_->trail();
  }

  // The answers devcp gave to credential requests (enrolments and renewals), in order.
  std::vector<int> credentialAnswers() const {
    std::vector<int> out;
    for (const auto& r : lab_->devcp()->requestsTo(kCredentialsPath)) out.push_back(r.status);
    return out;
  }

  void waitForCredentialAnswers(const std::function<bool(const std::vector<int>&)>& cond, Duration limit,
                                const std::string& what) {
    std::vector<int> last;
    auto st = Lab::waitFor(
        [&] {
          last = credentialAnswers();
          return cond(last);
        },
        limit, what, 250ms);
    ASSERT_TRUE(st) << st.error().message() << " (answers so far: " << fmt::format("{}", fmt::join(last, ", "))
                    << ")\n"
                    << lab_->trail();
  }

  // The status is true: once it says "active", it names the one egress peer the control
  // plane keeps for the agent, and the egress tunnel runs on that peer's key (the gateway
  // knows no other). A renewal may replace the peer while this looks; then it looks again.
  void expectTunnelCarriesTheHeldPeer(Duration limit) {
    std::string why;
    auto st = Lab::waitFor(
        [&] {
          const auto before = farwayStatus();
          const auto peers = lab_->devcp()->farwayPeers();
          if (before.State != "active") {
            why = "state " + before.State;
            return false;
          }
          if (peers.size() != 1) {
            why = fmt::format("the control plane keeps {} egress peers", peers.size());
            return false;
          }
          auto key = lab_->inAgent("wg", {"show", lab_->farwayIface(), "public-key"});
          const auto after = farwayStatus();
          const auto peersAfter = lab_->devcp()->farwayPeers();
          if (after.State != before.State || after.PeerID != before.PeerID || peersAfter.size() != 1 ||
              peersAfter[0].peerID != peers[0].peerID) {
            why = "the egress changed while it was read";
            return false;
          }
          // Read steadily: from here on a mismatch is the status lying, not a race.
          EXPECT_EQ(before.PeerID, peers[0].peerID) << "the status names a peer the control plane does not keep";
          EXPECT_TRUE(key) << "no egress tunnel under an active status: " << (key ? "" : key.error().message());
          if (key) {
            EXPECT_EQ(std::string(text::trimSpace(*key)), peers[0].publicKey)
                << "the egress tunnel runs on other credentials than the status names (" << before.PeerID << ")";
          }
          return true;
        },
        limit, "an active egress to read steadily", 250ms);
    ASSERT_TRUE(st) << st.error().message() << " (last: " << why << ")\n" << lab_->trail();
  }

  std::unique_ptr<Lab> lab_;
  std::map<std::string, std::string> regionNs_;
  std::map<std::string, const netns::Gateway*> gateways_;
  std::vector<std::unique_ptr<Answerer>> answerers_;
};

TEST_F(FarwayNetns, EnrolSwitchRegionAndRevoke) {
  if (IsSkipped()) return;
  // Enrolled in the region the routing rule names; the file is the owner's alone.
  ASSERT_NO_FATAL_FAILURE(startEnrolled());
  auto f = farwayStatus();
  EXPECT_EQ(f.PopRegion, "eu-central");
  EXPECT_EQ(f.EndpointHostPort, "198.51.100.18:51830");
  EXPECT_TRUE(lab_->inAgent("ip", {"link", "show", lab_->farwayIface()})) << "the egress interface has the lab's name";
  struct stat sb {};
  ASSERT_EQ(::stat(confPath().c_str(), &sb), 0) << confPath();
  EXPECT_EQ(sb.st_mode & 07777, 0600u);

  EXPECT_GT(receivedAt("eu-central"), 0) << "the region's gateway saw none of the agent's traffic";
  EXPECT_NE(kelvoctl({"farway", "status"}).find("eu-central"), std::string::npos);
  auto status = lab_->agentStatus();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->FarwayPolicyState, "active");

  // The pipe's region switch moves the egress to the other region's gateway.
  const long usBefore = receivedAt("us-east");
  EXPECT_NE(kelvoctl({"farway", "switch-region", "us-east"}).find("Switching Farway egress to us-east"),
            std::string::npos);
  ASSERT_NO_FATAL_FAILURE(waitForFarway([](const auto& s) { return s.State == "active" && s.PopRegion == "us-east"; },
                                        kSwitchLimit, "the switch to us-east"));
  ASSERT_NO_FATAL_FAILURE(waitForPublicHost("us-east", kSwitchLimit));
  EXPECT_GT(receivedAt("us-east"), usBefore);

  // A routing rule the control plane changes takes the egress to the region it names (the
  // agent re-evaluates within a random wait of at most 10 s).
  lab_->devcp()->setDesiredRegion({"eu-central", "rule-eu", "require", false});
  lab_->devcp()->pushEvents("event: farway_routing_changed\ndata: {}\n\n");
  ASSERT_NO_FATAL_FAILURE(waitForFarway([](const auto& s) { return s.State == "active" && s.PopRegion == "eu-central"; },
                                        kSwitchLimit, "the routing rule's switch to eu-central"));
  ASSERT_NO_FATAL_FAILURE(waitForPublicHost("eu-central", kSwitchLimit));

  // Keep the next configuration refresh from enrolling again, then revoke: tunnel, file,
  // routes and IPv6 block go.
  lab_->devcp()->setFarwayOptIn(false);
  EXPECT_NE(kelvoctl({"farway", "revoke", "--reason", "lab"}).find("Farway egress revoked"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(waitForFarway([](const auto& s) { return s.State != "active"; }, kSwitchLimit,
                                        "Farway to stand down"));
  EXPECT_NE(::stat(confPath().c_str(), &sb), 0) << "the configuration file is still there";
  EXPECT_TRUE(lab_->devcp()->farwayPeers().empty());
  auto gone = Lab::waitFor([&] { return !lab_->inAgent("ip", {"link", "show", lab_->farwayIface()}).has_value(); },
                           kSwitchLimit, "the egress interface to go");
  EXPECT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(inAgentOr("ip", {"-4", "route", "show", "dev", lab_->farwayIface()}).find("default"), std::string::npos);
  const std::string v6 = inAgentOr("ip", {"-6", "route", "show"});
  EXPECT_EQ(v6.find("::/1"), std::string::npos) << v6;
  EXPECT_EQ(publicHostName(), "") << "the public host still answers without the egress tunnel";
  // The agent's own tunnel is untouched.
  EXPECT_TRUE(lab_->pingBehindOnce(2s)) << lab_->trail();
}

// The device policy enforces the kill switch from the first configuration on; the path
// watchdog, with two preferred regions, would move a region whose probes the switch drops.
class FarwayKillSwitchNetns : public FarwayNetns {
 protected:
  void configure(lab::Options& o) override { o.farwayPreferredRegions = {kRegions[0].name, kRegions[1].name}; }
  void SetUp() override {
    FarwayNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto cfg = nlohmann::json::parse(lab_->configJSON(lab_->initialLayout()));
    cfg["policy_version"] = cfg["policy_version"].get<std::string>() + "-ks";
    cfg["device_policy"] = {{"kill_switch", "enforce_on"}};
    lab_->devcp()->setConfigJSON(cfg.dump());
  }
};

// Under an enforced switch the egress carries traffic: its endpoint, and its interface by
// the name the lab gives it, pass the switch, and "active" is true. Only the egress's own
// traffic passes: another port on the endpoint's address stays blocked.
TEST_F(FarwayKillSwitchNetns, TheEgressCarriesThroughAnEnforcedSwitch) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startEnrolled());
  auto status = lab_->agentStatus();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->KillSwitchActive);
  EXPECT_EQ(status->KillSwitchError, "");
  EXPECT_GT(receivedAt("eu-central"), 0) << "the region's gateway saw none of the agent's traffic";
  const Region& eu = kRegions[0];
  EXPECT_FALSE(tcpConnects(eu.gatewayAddr, kOtherEndpointPort))
      << "the switch lets any TCP reach the egress endpoint's address\n"
      << inAgentOr("nft", {"list", "table", "inet", "torvane_firewall"});
  // The path watchdog's probes reach the endpoint too: the region holds.
  ASSERT_NO_FATAL_FAILURE(expectRegionHolds("eu-central", 35s, "a healthy region under the switch"));
  EXPECT_EQ(publicHostName(), "eu-central") << lab_->trail();
}

class FarwayWatchdogNetns : public FarwayNetns {
 protected:
  void configure(lab::Options& o) override { o.farwayPreferredRegions = {kRegions[0].name, kRegions[1].name}; }
};

// A healthy region is kept: the watchdog's rounds pass without a move.
TEST_F(FarwayWatchdogNetns, AHealthyRegionHolds) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startEnrolled());
  expectRegionHolds(kRegions[0].name, kWatchdogRounds, "a healthy egress");
}

// When its probes are lost the watchdog moves the egress to the other preferred region, and
// the lockout keeps it there although that one loses its probes too.
TEST_F(FarwayWatchdogNetns, LossMovesTheRegionOnceAndTheLockoutHolds) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startEnrolled());

  ASSERT_NO_FATAL_FAILURE(dropProbes(kRegions[0], true));
  ASSERT_NO_FATAL_FAILURE(waitForFarway(
      [](const auto& s) { return s.State == "active" && s.PopRegion == kRegions[1].name; }, kWatchdogLimit,
      "the watchdog to move the egress to " + kRegions[1].name));
  ASSERT_NO_FATAL_FAILURE(waitForPublicHost(kRegions[1].name, kSwitchLimit));

  ASSERT_NO_FATAL_FAILURE(dropProbes(kRegions[1], true));
  expectRegionHolds(kRegions[1].name, kWatchdogRounds, "within the lockout");
}

// A failure that leaves the previous egress tunnel up is followed by a new enrolment, whose
// credentials replace the old ones at the gateway. The configuration is refreshed every 2 s,
// so the enrolment follows within seconds.
class FarwayRecoveryNetns : public FarwayNetns {
 protected:
  void configure(lab::Options& o) override { o.heartbeatIntervalSec = 2; }
};

TEST_F(FarwayRecoveryNetns, ARefusedSwitchEnrolsAgainOverTheNewCredentials) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(startEnrolled());
  const std::string before = farwayStatus().PeerID;
  ASSERT_EQ(credentialAnswers(), std::vector<int>{200});

  // No point of presence serves that region: the switch is refused and the old tunnel stays.
  EXPECT_NE(kelvoctl({"farway", "switch-region", "nowhere"}, 1).find("no eligible pop"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(waitForCredentialAnswers([](const auto& a) { return a.size() >= 2 && a[1] == 200; },
                                                   kEnrolLimit, "the agent to enrol again"));
  ASSERT_NO_FATAL_FAILURE(waitForFarway([&](const auto& f) { return f.State == "active" && f.PeerID != before; },
                                        kEnrolLimit, "the new credentials to be held"));
  EXPECT_EQ(farwayStatus().LastErrorMessage, "") << "the recovery ends the refusal's error";
  ASSERT_NO_FATAL_FAILURE(expectTunnelCarriesTheHeldPeer(kSwitchLimit));
  ASSERT_NO_FATAL_FAILURE(waitForPublicHost(kRegions[0].name, kSwitchLimit));
}

TEST_F(FarwayRecoveryNetns, AFailedRenewalEnrolsAgainOverTheNewCredentials) {
  if (IsSkipped()) return;
  devcp::Server& cp = *lab_->devcp();
  // Credentials of 30 s are renewed some 20 s after they were issued; the control plane
  // fails that renewal once, after it served the enrolment.
  cp.setFarwayCredentialTTL(30s);
  cp.setOverride("POST", kCredentialsPath,
                 {503, R"({"error":"upstream unavailable"})", "application/json", Duration{0}, 1, 1});
  ASSERT_NO_FATAL_FAILURE(startEnrolled());
  // The credentials after the failure last a day: nothing renews them within the test.
  cp.setFarwayCredentialTTL(24h);

  ASSERT_NO_FATAL_FAILURE(waitForCredentialAnswers(
      [](const auto& a) { return a.size() >= 3 && a[1] == 503 && a[2] == 200; }, kEnrolLimit,
      "the renewal to fail and the agent to enrol again"));
  ASSERT_NO_FATAL_FAILURE(expectTunnelCarriesTheHeldPeer(kEnrolLimit));
  ASSERT_NO_FATAL_FAILURE(waitForPublicHost(kRegions[0].name, kSwitchLimit));
}

}  // namespace
}  // namespace torvane
