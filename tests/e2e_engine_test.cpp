// The agent end to end: wardend in a network namespace of its own enrols with an enrolment
// token at devcp (in a namespace of its own), connects to a wireguard-go gateway, carries a
// ping to the host behind it, follows a configuration change on devcp, and ends for good
// on a key mismatch or a refused enrolment. The status is read over the agent's pipe, as
// kelvoctl reads it, beside what its tunnel shows; the pipe's Stop and Start, and kelvoctl's
// own commands, drive the real connection. Root only; skips elsewhere.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"
#include "tests/lab/lab.hpp"

namespace torvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 60s;
constexpr auto kChangeLimit = 60s;

using lab::lastLineWith;

// Waits until the agent's status, read over its pipe, meets cond; returns the last status
// read (the test fails with it when the limit passes).
ipc::StatusResult waitForStatus(const lab::Lab& l, const std::function<bool(const ipc::StatusResult&)>& cond,
                                const std::string& what) {
  ipc::StatusResult last;
  auto st = l.waitForStatus(cond, kConnectLimit, what, &last);
  EXPECT_TRUE(st) << st.error().message() << "\n" << l.trail();
  return last;
}

// Enrols and registers a new key from the agent namespace as an agent would; returns
// (private key, public key, tunnel address).
struct Enrolled {
  std::string privateKey, publicKey, tunnelIP;
};

Result<Enrolled> enrolByHand(const lab::Lab& l) {
  auto keys = lab::keyPair();
  if (!keys) return fail(keys.error());
  auto ex = l.requestFromAgent("POST", "/v1/agent/auth/token", "", R"({"token":"lab-enroll","hostname":"lab"})");
  if (!ex) return fail(ex.error());
  if (ex->first != 200) return failf("token exchange: {} {}", ex->first, ex->second);
  auto token = nlohmann::json::parse(ex->second)["auth_token"].get<std::string>();
  auto reg = l.requestFromAgent("POST", "/v1/agent/register", token,
                                nlohmann::json{{"hostname", "lab"}, {"public_wg_key", keys->second}}.dump());
  if (!reg) return fail(reg.error());
  if (reg->first != 200) return failf("register: {} {}", reg->first, reg->second);
  std::string cidr = nlohmann::json::parse(reg->second)["tunnel_cidr"].get<std::string>();
  return Enrolled{keys->first, keys->second, cidr.substr(0, cidr.find('/'))};
}

// The pid of the wireguard-go child of process `parent`, from /proc.
std::optional<pid_t> engineChildOf(pid_t parent) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    auto stat = files::readFile(entry.path().string() + "/stat", 4096);
    if (!stat) continue;
    // "pid (comm) state ppid ...": comm may hold spaces, so read after its closing bracket.
    const auto open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat->substr(open + 1, close - open - 1) != "wireguard-go") continue;
    auto rest = text::fields(stat->substr(close + 1));
    if (rest.size() < 2 || rest[1] != std::to_string(parent)) continue;
    return static_cast<pid_t>(std::stoi(name));
  }
  return std::nullopt;
}

// Whether the process behind /proc/PID still runs: gone, or a zombie, it has ended.
bool engineAlive(const std::string& proc) {
  auto stat = files::readFile(proc + "/stat", 4096);
  if (!stat) return false;
  // "pid (comm) state ...": the state letter follows the closing bracket.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return true;
  const auto state = stat->find_first_not_of(' ', close + 1);
  return state == std::string::npos || ((*stat)[state] != 'Z' && (*stat)[state] != 'X');
}

// The lab itself, with a hand-made agent: sealed (nothing answers without the tunnel),
// devcp's registration reaches the gateways, and a tunnel with the registered key carries
// a ping. Runs without wardend's engine.
TEST(AgentLab, RegistrationAdmitsTheAgentAtTheGateways) {
  TORVANE_NETNS_REQUIRE();
  for (bool program : {false, true}) {
    SCOPED_TRACE(program ? "devcp as a program" : "devcp in-process");
    lab::Options o;
    if (program) o.devcpPath = DEVCP_PATH;
    auto built = lab::Lab::build(o);
    ASSERT_TRUE(built) << built.error().message();
    lab::Lab& l = **built;
    EXPECT_FALSE(l.pingBehindOnce(500ms)) << "the host behind the gateway answers without a tunnel";

    auto agent = enrolByHand(l);
    ASSERT_TRUE(agent) << agent.error().message();
    std::vector<const netns::Gateway*> gateways = {&l.gateway1()};
    if (!program) gateways.push_back(&l.gateway2());  // the program's hook programs gateway 1
    for (const auto* gw : gateways) {
      auto allowed = gw->wg({"show", gw->iface, "allowed-ips"});
      ASSERT_TRUE(allowed) << allowed.error().message();
      EXPECT_NE(allowed->find(agent->publicKey + "\t" + agent->tunnelIP + "/32"), std::string::npos) << *allowed;
    }
    auto took = l.bareTunnel(agent->privateKey, agent->tunnelIP);
    EXPECT_TRUE(took) << took.error().message();
  }
}

class EngineNetns : public ::testing::Test {
 protected:
  void TearDown() override {
    if (lab_) lab_->keepLogsOfTheCase();
  }
  void SetUp() override {
    TORVANE_NETNS_REQUIRE();
    lab::Options o;
    o.wardendPath = WARDEND_PATH;
    // The gateway count of the status is the heartbeat's to refresh.
    o.heartbeatIntervalSec = 2;
    auto built = lab::Lab::build(o);
    ASSERT_TRUE(built) << built.error().message();
    lab_ = std::move(*built);
  }

  // Starts wardend and waits until its ping reaches the host behind the gateway.
  void startConnected() {
    ASSERT_TRUE(lab_->startAgent());
    auto st = lab::Lab::waitFor([&] { return lab_->pingBehindOnce(500ms); }, kConnectLimit,
                                "wardend to carry a ping to the host behind the gateway", 200ms);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  }

  // Makes the running agent take devcp's current configuration as a control plane tells a
  // connected agent: the "config_changed" event, once the session loop has subscribed.
  void reload() {
    auto st = lab::Lab::waitFor([&] { return lab_->devcp()->openEventStreams() > 0; }, kConnectLimit,
                                "the agent to subscribe to devcp's events", 100ms);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
    lab_->devcp()->pushEvents("event: config_changed\ndata: {}\n\n");
  }

  // wardend restarted on its stored sign-in.
  void restart() {
    ASSERT_TRUE(lab_->stopAgent());
    ASSERT_TRUE(lab_->startAgent());
  }

  // Waits until the agent's log, from `from` on, holds a line with every one of parts.
  void waitForLogLine(size_t from, const std::vector<std::string>& parts) {
    auto st = lab_->waitForLogLine(from, parts, kConnectLimit);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  }

  // The engine made no further attempt: after a few retry periods no new one started.
  void expectNoRetry(size_t from) {
    auto attempts = [&] { return text::split(lab_->agentLog().substr(from), "runMain starting").size(); };
    size_t before = attempts();
    std::this_thread::sleep_for(5s);  // the first retry would come after 2 s
    EXPECT_EQ(attempts(), before) << "the engine tried again\n" << lab_->trail();
  }

  ipc::StatusResult waitForState(const std::string& state) {
    return waitForStatus(
        *lab_, [&](const ipc::StatusResult& s) { return s.ConnectionState == state; },
        fmt::format("the agent's status to be \"{}\"", state));
  }

  // The connected status names gateway 1 as the one peer, with its region and a handshake.
  void expectConnectedToGateway1(const ipc::StatusResult& s) {
    SCOPED_TRACE(ipc::marshal(s));
    EXPECT_EQ(s.ConnectionState, "connected");
    EXPECT_TRUE(s.Connected);
    EXPECT_EQ(s.GatewayID, "gw-1");
    EXPECT_EQ(s.GatewayRegion, "eu-central-1");
    EXPECT_TRUE(s.TunnelIP.starts_with("100.64.0.")) << s.TunnelIP;
    ASSERT_EQ(s.Peers.size(), 1u);
    const auto& p = s.Peers.front();
    EXPECT_EQ(p.ID, "gw-1");
    EXPECT_EQ(p.Region, "eu-central-1");
    EXPECT_FALSE(p.LastHandshake.empty());
    EXPECT_NE(p.LastHandshake, "never");
  }

  std::unique_ptr<lab::Lab> lab_;
};

TEST_F(EngineNetns, EnrolsWithATokenConnectsAndCarriesTraffic) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  if (IsSkipped()) return;
  lab::Lab& l = *lab_;
  const std::string log = l.agentLog();

  // Enrolled with the token: one exchange, one registration, and devcp handed the new key
  // to the gateway, which now has a handshake from it.
  EXPECT_EQ(l.devcp()->requestCount("/v1/agent/auth/token"), 1u);
  EXPECT_EQ(l.devcp()->requestCount("/v1/agent/register"), 1u);
  EXPECT_TRUE(lastLineWith(log, {"agent auto-enrolled via token"})) << lab::tailLines(log);
  auto gwPeers = l.gateway1().wg({"show", l.gateway1().iface, "latest-handshakes"});
  ASSERT_TRUE(gwPeers) << gwPeers.error().message();
  bool handshake = false;
  for (const auto& line : text::split(*gwPeers, "\n")) {
    auto f = text::fields(line);
    if (f.size() == 2 && f[1] != "0") handshake = true;
  }
  EXPECT_TRUE(handshake) << *gwPeers;

  // The agent's engine has the gateway as its one peer, with a handshake, and the route to
  // the network behind it.
  auto peers = l.agentHandshakes();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers.begin()->first, l.gateway1().publicKey);
  EXPECT_NE(peers.begin()->second, 0);
  EXPECT_NE(l.tunnelRoutes().find(lab::Lab::kBehindNet), std::string::npos) << l.tunnelRoutes();

  // What the status shows over the pipe: connected through gateway 1, with its region and
  // the handshake. Nothing secret was logged.
  expectConnectedToGateway1(waitForState("connected"));
  EXPECT_EQ(log.find("lab-enroll"), std::string::npos) << "the enrolment token was logged";
}

TEST_F(EngineNetns, ConfigurationChangeMovesPeersAndRoutes) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  if (IsSkipped()) return;
  lab::Lab& l = *lab_;

  // A second gateway: both become peers, and its network is routed into the tunnel.
  ASSERT_TRUE(l.setLayout(lab::Layout::of(true, false)));
  ASSERT_NO_FATAL_FAILURE(reload());
  auto st = lab::Lab::waitFor(
      [&] {
        return l.agentHandshakes().size() == 2 && l.tunnelRoutes().find(lab::Lab::kGateway2Net) != std::string::npos;
      },
      kChangeLimit, "the second gateway as a peer with its route", 200ms);
  ASSERT_TRUE(st) << st.error().message() << "\nroutes: " << l.tunnelRoutes() << "\n" << l.trail();
  EXPECT_TRUE(l.agentHandshakes().count(l.gateway2().publicKey));
  auto two = waitForStatus(
      l,
      [](const ipc::StatusResult& s) {
        return s.Peers.size() == 2 && s.GatewaysConnected == 2 && s.GatewaysTotal == 2;
      },
      "both gateways connected in the status");
  std::set<std::string> ids;
  for (const auto& p : two.Peers) ids.insert(p.ID);
  EXPECT_EQ(ids, (std::set<std::string>{"gw-1", "gw-2"})) << ipc::marshal(two);
  EXPECT_TRUE(l.pingBehindOnce(2s)) << "the first gateway's network went away";

  // The second gateway offered as the required exit: the default routes go into the
  // tunnel, and the gateways and devcp stay reachable around it.
  ASSERT_TRUE(l.setLayout(lab::Layout::of(true, true)));
  ASSERT_NO_FATAL_FAILURE(reload());
  st = lab::Lab::waitFor([&] { return l.tunnelRoutes().find("0.0.0.0/1") != std::string::npos; }, kChangeLimit,
                         "the exit routes", 200ms);
  ASSERT_TRUE(st) << st.error().message() << "\nroutes: " << l.tunnelRoutes() << "\n" << l.trail();
  EXPECT_NE(l.tunnelRoutes().find("128.0.0.0/1"), std::string::npos) << l.tunnelRoutes();
  auto bypass = l.inAgent("ip", {"route", "get", lab::Lab::kGatewayPublicAddr});
  ASSERT_TRUE(bypass);
  EXPECT_EQ(bypass->find(l.agentIface()), std::string::npos) << "the gateways' address goes into the tunnel: " << *bypass;
  EXPECT_TRUE(lastLineWith(l.agentLog(), {"exit node decision"})) << l.trail();

  // Back to one gateway: the second one's peer and route go.
  ASSERT_TRUE(l.setLayout(lab::Layout::of(false, false)));
  ASSERT_NO_FATAL_FAILURE(reload());
  st = lab::Lab::waitFor(
      [&] {
        auto routes = l.tunnelRoutes();
        return l.agentHandshakes().size() == 1 && routes.find(lab::Lab::kGateway2Net) == std::string::npos &&
               routes.find("0.0.0.0/1") == std::string::npos;
      },
      kChangeLimit, "the second gateway and the exit routes to go", 200ms);
  ASSERT_TRUE(st) << st.error().message() << "\nroutes: " << l.tunnelRoutes() << "\n" << l.trail();
  EXPECT_TRUE(l.pingBehindOnce(2s));
}

// Stop and Start over the pipe drive the real connection: the tunnel stops carrying traffic
// and comes back.
TEST_F(EngineNetns, PipeStopDisconnectsAndStartReconnects) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  if (IsSkipped()) return;
  lab::Lab& l = *lab_;
  expectConnectedToGateway1(waitForState("connected"));

  auto c = l.dialAgent();
  ASSERT_TRUE(c) << c.error().message();
  auto [ctx, cancel] = withTimeout(Context::background(), kChangeLimit);
  CancelGuard guard(cancel);
  ASSERT_TRUE((*c)->Stop(ctx));
  auto down = waitForState("disconnected");
  {
    SCOPED_TRACE(ipc::marshal(down));
    EXPECT_FALSE(down.Connected);
    EXPECT_EQ(down.GatewaysTotal, 0);
    EXPECT_EQ(down.GatewayID, "");
    EXPECT_TRUE(down.Peers.empty());
  }
  EXPECT_FALSE(l.pingBehindOnce(500ms)) << "the tunnel still carries traffic after Stop";

  ASSERT_TRUE((*c)->Start(ctx));
  expectConnectedToGateway1(waitForState("connected"));
  auto st = lab::Lab::waitFor([&] { return l.pingBehindOnce(500ms); }, kConnectLimit,
                              "a ping through the tunnel after Start", 200ms);
  EXPECT_TRUE(st) << st.error().message() << "\n" << l.trail();
}

// The engine's wireguard-go child killed under a connected agent: the agent reaps it, takes
// its death as a failed run and connects again by itself, on a new engine.
TEST_F(EngineNetns, AKilledEngineIsReapedAndReplacedWithoutTheUser) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  if (IsSkipped()) return;
  lab::Lab& l = *lab_;
  waitForState("connected");
  auto agent = l.agentPid();
  ASSERT_TRUE(agent);
  auto engine = engineChildOf(*agent);
  ASSERT_TRUE(engine) << "no wireguard-go child of wardend\n" << l.trail();
  const size_t from = l.agentLog().size();
  ASSERT_EQ(::kill(*engine, SIGKILL), 0);

  // From its death on the tunnel carries nothing, and the status says so as soon as the agent
  // has seen the child end: the session and every gateway stop counting as connected together,
  // before the replaced engine connects again.
  const std::string proc = "/proc/" + std::to_string(*engine);
  auto st = lab::Lab::waitFor([&] { return !engineAlive(proc); }, 10s, "the killed engine to end", 10ms);
  ASSERT_TRUE(st) << st.error().message() << "\n" << l.trail();
  Result<ipc::StatusResult> after = fail("no status read");
  st = lab::Lab::waitFor(
      [&] {
        after = l.agentStatus();
        return after && after->ConnectionState != "connected";
      },
      10s, "a status that no longer says connected after the engine died", 10ms);
  ASSERT_TRUE(st) << st.error().message() << "\n" << l.trail();
  {
    SCOPED_TRACE(ipc::marshal(*after));
    EXPECT_FALSE(after->Connected);
    EXPECT_EQ(after->GatewaysConnected, 0);
    EXPECT_NE(after->ConnectionState, "connected");
    for (const auto& p : after->Peers) EXPECT_NE(p.Status, "connected") << p.ID;
  }

  // Once the agent has taken the death as a failed run, nothing of that run's tunnel is
  // listed: the next run lists its own gateways when it has its configuration.
  st = lab::Lab::waitFor(
      [&] {
        after = l.agentStatus();
        return after && after->ConnectionState == "reconnecting";
      },
      kConnectLimit, "the status to show the agent reconnecting", 10ms);
  ASSERT_TRUE(st) << st.error().message() << "\n" << l.trail();
  {
    SCOPED_TRACE(ipc::marshal(*after));
    EXPECT_FALSE(after->Connected);
    EXPECT_EQ(after->GatewaysTotal, 0);
    EXPECT_EQ(after->GatewaysConnected, 0);
    EXPECT_EQ(after->GatewayID, "");
    EXPECT_TRUE(after->Peers.empty());
  }

  // Reaped: not even a zombie is left of it.
  st = lab::Lab::waitFor([&] { return !std::filesystem::exists(proc); }, 10s, "the killed engine to be reaped",
                         100ms);
  ASSERT_TRUE(st) << st.error().message() << "\n" << l.trail();
  ASSERT_NO_FATAL_FAILURE(waitForLogLine(from, {"runMain failed with transient error, will retry"}));

  st = lab::Lab::waitFor([&] { return l.pingBehindOnce(500ms); }, kConnectLimit,
                         "a ping through the tunnel on the replaced engine", 200ms);
  ASSERT_TRUE(st) << st.error().message() << "\n" << l.trail();
  auto replaced = engineChildOf(*agent);
  ASSERT_TRUE(replaced) << l.trail();
  EXPECT_NE(*replaced, *engine);
  expectConnectedToGateway1(waitForState("connected"));
}

#ifdef KELVOCTL_PATH
// One kelvoctl command line that must succeed, with the environment given (and in the
// working folder `dir` when not empty); its standard output.
std::string kelvoctlOK(const std::vector<std::string>& env, const std::vector<std::string>& args,
                       const std::string& dir = "") {
  process::Options o;
  o.env = env;
  o.dir = dir;
  o.combineOutput = false;
  auto [ctx, cancel] = withTimeout(Context::background(), 60s);
  CancelGuard guard(cancel);
  auto r = process::run(ctx, KELVOCTL_PATH, args, o);
  EXPECT_TRUE(r) << text::join(args, " ") << ": " << (r ? "" : r.error().message());
  process::Output out = r ? *r : process::Output{};
  EXPECT_EQ(out.exitCode, 0) << text::join(args, " ") << "\n" << out.out << out.err;
  return out.out;
}

// The built kelvoctl against the connected agent, finding its socket from the agent's
// program-data folder as a user would.
TEST_F(EngineNetns, KelvoctlShowsAndDrivesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  if (IsSkipped()) return;
  lab::Lab& l = *lab_;
  waitForState("connected");
  const std::vector<std::string> env{"PROGRAMDATA=" + l.programData(), "TORVANE_IPC_SOCKET=", "NO_COLOR=1"};
  auto kelvoctl = [&](const std::vector<std::string>& args) { return kelvoctlOK(env, args); };

  const std::string card = kelvoctl({"status"});
  EXPECT_NE(card.find("Connected"), std::string::npos) << card;
  EXPECT_NE(card.find("gw-1"), std::string::npos) << card;
  EXPECT_NE(card.find("eu-central-1"), std::string::npos) << card;

  auto rec = ipc::unmarshal<ipc::StatusResult>(kelvoctl({"status", "--json"}));
  ASSERT_TRUE(rec) << rec.error().message();
  expectConnectedToGateway1(*rec);

  const std::string gateways = kelvoctl({"gateways"});
  EXPECT_NE(gateways.find("gw-1"), std::string::npos) << gateways;
  EXPECT_NE(gateways.find("eu-central-1"), std::string::npos) << gateways;
  const std::string settings = kelvoctl({"settings"});
  EXPECT_NE(settings.find("Log level"), std::string::npos) << settings;
  EXPECT_NE(settings.find("debug"), std::string::npos) << settings;

  EXPECT_NE(kelvoctl({"down"}).find("Tunnel disconnected"), std::string::npos);
  waitForState("disconnected");
  EXPECT_FALSE(l.pingBehindOnce(500ms)) << "the tunnel still carries traffic after kelvoctl down";
  const std::string downCard = kelvoctl({"status"});
  EXPECT_NE(downCard.find("Disconnected"), std::string::npos) << downCard;

  EXPECT_NE(kelvoctl({"up"}).find("Tunnel connecting"), std::string::npos);
  waitForState("connected");
  auto st = lab::Lab::waitFor([&] { return l.pingBehindOnce(500ms); }, kConnectLimit,
                              "a ping through the tunnel after kelvoctl up", 200ms);
  EXPECT_TRUE(st) << st.error().message() << "\n" << l.trail();
}

// The support commands against the connected agent: the log tail once and followed (each
// new line printed once, an interrupt ending it cleanly), and the diagnostics archive, taken
// inside the agent's namespace so that its network snapshot is the agent's.
TEST_F(EngineNetns, KelvoctlLogsAndDiagnostics) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  if (IsSkipped()) return;
  lab::Lab& l = *lab_;
  waitForState("connected");
  const std::vector<std::string> env{"PROGRAMDATA=" + l.programData(), "TORVANE_IPC_SOCKET=", "NO_COLOR=1"};
  auto kelvoctl = [&](const std::vector<std::string>& args, const std::string& dir = "") {
    return kelvoctlOK(env, args, dir);
  };
  auto linesOf = [](const std::string& t) {
    auto v = text::split(t, "\n");
    if (!v.empty() && v.back().empty()) v.pop_back();
    return v;
  };

  const auto five = linesOf(kelvoctl({"logs", "--tail", "5"}));
  EXPECT_EQ(five.size(), 5u);
  const std::string logged = l.agentLog();
  for (const auto& line : five) EXPECT_NE(logged.find(line), std::string::npos) << line;
  auto listed = nlohmann::json::parse(kelvoctl({"--json", "log", "--tail", "3"}), nullptr, false);
  ASSERT_TRUE(listed.is_array());
  EXPECT_EQ(listed.size(), 3u);

  // Following while the agent logs a disconnect and a connect.
  files::TempDir work;
  process::Child::SpawnOptions so;
  so.env = env;
  so.logFile = work.file("follow.out");
  auto follower = process::Child::spawn(KELVOCTL_PATH, {"logs", "--follow", "--tail", "20"}, so);
  ASSERT_TRUE(follower) << follower.error().message();
  auto followed = [&] { return files::readFile(work.file("follow.out")).value_or(""); };
  ASSERT_TRUE(testing::eventually([&] { return linesOf(followed()).size() >= 20; }, 20s)) << followed();
  // The follower tells new lines from old by their text alone, and the log's times are to
  // the second: a reconnect within the second of the first connect logs lines that read
  // exactly like those already shown. So the log first stays quiet for over a second.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const size_t size = l.agentLog().size();
        std::this_thread::sleep_for(1100ms);
        return l.agentLog().size() == size;
      },
      30s))
      << "the agent's log never went quiet\n" << l.agentLog();
  kelvoctl({"down"});
  waitForState("disconnected");
  kelvoctl({"up"});
  waitForState("connected");
  const std::string tail = linesOf(kelvoctl({"logs", "--tail", "1"})).at(0);
  ASSERT_TRUE(testing::eventually([&] { return followed().find(tail) != std::string::npos; }, 20s))
      << "the follower never printed " << tail << "\n" << followed();
  ASSERT_TRUE(follower->signal(SIGINT));
  EXPECT_EQ(follower->wait(20s), std::optional<int>(0)) << "an interrupt should end following cleanly";
  const auto printed = linesOf(followed());
  EXPECT_GT(printed.size(), 20u);
  // In the log's order, and a line printed twice (an overlap taken for new lines) runs
  // past the end of what the log holds.
  const std::string all = l.agentLog();
  size_t at = 0;
  for (const auto& line : printed) {
    const size_t found = all.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "printed twice, out of order or not logged: " << line << "\n" << followed();
    at = found + line.size() + 1;
  }

  // The archive, from inside the agent's namespace, to a folder and to the working folder.
  const std::string out = work.file("bundles");
  ASSERT_TRUE(files::mkdirAll(out));
  std::vector<std::string> args{"PROGRAMDATA=" + l.programData(), "TORVANE_IPC_SOCKET=", "NO_COLOR=1",
                                KELVOCTL_PATH, "diagnostics", "-o", out};
  auto said = l.inAgent("env", args, 60s);
  ASSERT_TRUE(said) << said.error().message();
  EXPECT_NE(said->find("Diagnostics bundle written to " + out + "/torvane-diagnostics-"), std::string::npos) << *said;
  std::vector<std::string> zips;
  for (const auto& e : std::filesystem::directory_iterator(out)) zips.push_back(e.path().string());
  ASSERT_EQ(zips.size(), 1u);
  EXPECT_EQ(std::filesystem::status(zips[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto tested = process::run(Context::background(), "unzip", {"-t", zips[0]});
  ASSERT_TRUE(tested && tested->success()) << (tested ? tested->out : tested.error().message());
  auto names = process::run(Context::background(), "unzip", {"-Z1", zips[0]});
  ASSERT_TRUE(names && names->success());
  EXPECT_EQ(names->out, "diagnostics.json\nagent.log\nnetwork.txt\n");
  auto body = [&](const std::string& entry) {
    auto r = process::run(Context::background(), "unzip", {"-p", zips[0], entry});
    return r && r->success() ? r->out : std::string();
  };
  auto bundle = nlohmann::json::parse(body("diagnostics.json"), nullptr, false);
  ASSERT_TRUE(bundle.is_object());
  EXPECT_EQ(bundle["status"]["connection_state"], "connected");
  // Every section the agent answers; Farway is not part of this agent yet, and says so.
  for (const auto& e : bundle.value("errors", nlohmann::json::array())) {
    EXPECT_TRUE(e.get<std::string>().starts_with("farway: ")) << bundle.dump(2);
  }
  EXPECT_TRUE(bundle.contains("login") && bundle.contains("settings")) << bundle.dump(2);
  EXPECT_EQ(bundle["log_line_count"].get<size_t>(), linesOf(body("agent.log")).size());
  const std::string net = body("network.txt");
  EXPECT_NE(net.find("== Interfaces ==\n"), std::string::npos);
  EXPECT_NE(net.find(lab::Lab::kAgentAddr), std::string::npos) << "not the agent's namespace:\n" << net;
  EXPECT_NE(net.find("== Routes ==\n"), std::string::npos);

  const std::string json = kelvoctl({"--json", "diagnostics", "--tail", "10"}, out);
  auto ack = nlohmann::json::parse(json, nullptr, false);
  ASSERT_TRUE(ack.is_object()) << json;
  EXPECT_EQ(ack["ok"], true);
  ASSERT_TRUE(ack["sections"].is_array()) << json;
  EXPECT_EQ(ack["sections"].front(), "status") << json;
  EXPECT_EQ(ack["sections"].back(), "logs(10)") << json;
  const std::string relative = ack["path"].get<std::string>();
  EXPECT_EQ(relative.find('/'), std::string::npos) << "the default name is relative: " << relative;
  EXPECT_TRUE(files::exists(files::joinPath(out, relative)));
}

// The demo's start: wardend signed out, kelvoctl's device sign-in approved on devcp as the
// user's browser would, and the agent connects on the identity it got.
TEST(EngineNetnsSignIn, KelvoctlDeviceSignInConnects) {
  TORVANE_NETNS_REQUIRE();
  lab::Options o;
  o.wardendPath = WARDEND_PATH;
  o.deviceSignIn = true;
  auto built = lab::Lab::build(o);
  ASSERT_TRUE(built) << built.error().message();
  lab::Lab& l = **built;
  ASSERT_TRUE(l.startAgent());
  auto out = waitForStatus(
      l, [](const ipc::StatusResult& s) { return s.LastError == "login_required"; }, "the agent to ask for a sign-in");
  EXPECT_FALSE(out.Connected);
  EXPECT_EQ(l.devcp()->requestCount("/v1/agent/auth/token"), 0u);

  std::ostringstream shown;
  auto st = l.signInWithKelvoctl(KELVOCTL_PATH, kConnectLimit, shown);
  ASSERT_TRUE(st) << st.error().message() << "\n" << shown.str() << "\n" << l.trail();
  const std::string page = l.controlPlaneURL() + "/device?code=";
  EXPECT_NE(shown.str().find(page), std::string::npos) << shown.str();
  EXPECT_EQ(shown.str().find("&code="), std::string::npos) << "the code twice in the address: " << shown.str();
  EXPECT_NE(shown.str().find("Signed in as dev@lab.test"), std::string::npos) << shown.str();
  EXPECT_EQ(l.devcp()->requestCount("/v1/agent/auth/device"), 1u);
  EXPECT_EQ(l.devcp()->requestCount("/v1/agent/register"), 1u);

  st = lab::Lab::waitFor([&] { return l.pingBehindOnce(500ms); }, kConnectLimit,
                         "a ping through the tunnel after the sign-in", 200ms);
  ASSERT_TRUE(st) << st.error().message() << "\n" << l.trail();
  auto in = waitForStatus(
      l, [](const ipc::StatusResult& s) { return s.ConnectionState == "connected"; }, "the status to say connected");
  EXPECT_EQ(in.GatewayID, "gw-1");
  EXPECT_EQ(in.LastError, "");
}
#endif

// A UDP socket bound in a namespace to ip:port, reading what arrives there without waiting.
class DatagramCatcher {
 public:
  DatagramCatcher(const std::string& ns, const std::string& ip, uint16_t port) {
    status_ = netns::inNamespace(ns, [&]() -> Status {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd_ < 0) return fail(systemError("udp socket", errno));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(systemError("bind " + ip, errno));
      return ok();
    });
  }
  ~DatagramCatcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  DatagramCatcher(const DatagramCatcher&) = delete;
  DatagramCatcher& operator=(const DatagramCatcher&) = delete;
  const Status& status() const { return status_; }

  struct Datagram {
    std::string from;
    std::string payload;
  };
  // Everything received since the last call.
  std::vector<Datagram> drain() {
    std::vector<Datagram> out;
    char buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n;
    while ((n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) >= 0) {
      char addr[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
      out.push_back({addr, std::string(buf, static_cast<size_t>(n))});
      len = sizeof from;
    }
    return out;
  }

 private:
  int fd_ = -1;
  Status status_ = ok();
};

// The lab's gateways by their IDs in devcp's configuration.
struct LabGateway {
  std::string id;
  std::string tunnelIP;           // its tunnel address: where the handshake kick goes
  std::string internetHost;       // answers only through this gateway as exit node
  const netns::Gateway* engine;   // its wireguard-go in the router namespace
};

std::vector<LabGateway> labGateways(const lab::Lab& l) {
  return {{"gw-1", "10.100.0.1", lab::Lab::kInternetVia1, &l.gateway1()},
          {"gw-2", "10.100.1.1", lab::Lab::kInternetVia2, &l.gateway2()}};
}

// The agent's peer that carries the default route, by public key; empty when none does.
std::string exitPeerKey(const lab::Lab& l) {
  auto r = l.agentWg("allowed-ips");
  if (!r) return "";
  for (const auto& line : text::split(*r, "\n")) {
    if (line.find("0.0.0.0/0") != std::string::npos) return text::fields(line).front();
  }
  return "";
}

// Both gateways offered as exit nodes in mode "optional". The user's choices over the pipe
// move the default routes and the bypass route, and the status says so; a selection's
// handshake kick arrives through the tunnel at the chosen gateway's tunnel address; an
// internet host answers through the chosen exit only; the choice survives a restart.
TEST_F(EngineNetns, OptionalExitNodesFollowTheUsersChoice) {
  lab::Lab& l = *lab_;
  ASSERT_TRUE(l.setLayout(lab::Layout::optionalExits()));
  ASSERT_NO_FATAL_FAILURE(startConnected());
  if (IsSkipped()) return;
  const auto gateways = labGateways(l);
  auto byID = [&](const std::string& id) -> const LabGateway& {
    for (const auto& g : gateways) {
      if (g.id == id) return g;
    }
    ADD_FAILURE() << "no lab gateway " << id;
    return gateways.front();
  };
  auto splitRoutes = [&] {
    auto routes = l.tunnelRoutes();
    return routes.find("0.0.0.0/1") != std::string::npos && routes.find("128.0.0.0/1") != std::string::npos;
  };
  // Only the gateway's exit host answers, and the gateways' public address stays outside
  // the tunnel (the bypass route keeps the tunnel's own datagrams off it).
  auto expectExitThrough = [&](const LabGateway& exit) {
    SCOPED_TRACE("exit through " + exit.id);
    EXPECT_TRUE(splitRoutes()) << l.tunnelRoutes();
    EXPECT_EQ(exitPeerKey(l), exit.engine->publicKey);
    auto bypass = l.inAgent("ip", {"route", "get", lab::Lab::kGatewayPublicAddr});
    ASSERT_TRUE(bypass);
    EXPECT_EQ(bypass->find(l.agentIface()), std::string::npos) << *bypass;
    EXPECT_NE(bypass->find(lab::Lab::kRouterAddr), std::string::npos) << *bypass;
    auto st = lab::Lab::waitFor([&] { return l.pingOnce(exit.internetHost); }, kChangeLimit,
                                "an answer from " + exit.internetHost + " through the exit", 200ms);
    EXPECT_TRUE(st) << st.error().message() << "\n" << l.trail();
    for (const auto& g : gateways) {
      if (g.id != exit.id) {
        EXPECT_FALSE(l.pingOnce(g.internetHost)) << g.internetHost << " answered through " << exit.id;
      }
    }
    EXPECT_TRUE(l.pingBehindOnce(2s)) << "the network behind gateway 1 went away";
  };

  auto off = waitForStatus(
      l, [](const ipc::StatusResult& s) { return s.ConnectionState == "connected" && s.ExitNodeMode == "optional"; },
      "the optional exit policy in the status");
  EXPECT_FALSE(off.ExitNodeEnabled);
  EXPECT_EQ(off.ExitNodeStatus, "disabled");
  EXPECT_EQ(off.ExitNodeID, "");
  EXPECT_FALSE(splitRoutes()) << l.tunnelRoutes();
  EXPECT_FALSE(l.pingOnce(lab::Lab::kInternetVia1)) << "the internet answers without an exit node";

  auto c = l.dialAgent();
  ASSERT_TRUE(c) << c.error().message();
  auto [ctx, cancel] = withTimeout(Context::background(), kChangeLimit);
  CancelGuard guard(cancel);

  // Enabled: the agent picks an exit gateway itself.
  ASSERT_TRUE((*c)->SetExitNodeEnabled(ctx, true));
  auto on = waitForStatus(
      l, [](const ipc::StatusResult& s) { return s.ExitNodeStatus == "connected" && !s.ExitNodeID.empty(); },
      "an exit node connected");
  ASSERT_TRUE(on.ExitNodeID == "gw-1" || on.ExitNodeID == "gw-2") << ipc::marshal(on);
  EXPECT_TRUE(on.ExitNodeEnabled);
  EXPECT_EQ(on.SelectedExitNodeID, on.ExitNodeID);
  EXPECT_TRUE(on.ExitSelectionAuto);
  EXPECT_EQ(on.ExitEgressIP, lab::Lab::kGatewayPublicAddr);
  const LabGateway& first = byID(on.ExitNodeID);
  const LabGateway& other = byID(on.ExitNodeID == "gw-1" ? "gw-2" : "gw-1");
  EXPECT_EQ(on.ExitNodeRegion, first.id == "gw-1" ? "eu-central-1" : "eu-west-1");
  ASSERT_NO_FATAL_FAILURE(expectExitThrough(first));

  // The other one selected: its handshake kick arrives through the tunnel, from the agent's
  // tunnel address, at the gateway's own tunnel address.
  DatagramCatcher kick(l.routerNs(), other.tunnelIP, 1);
  ASSERT_TRUE(kick.status()) << kick.status().error().message();
  DatagramCatcher notKicked(l.routerNs(), first.tunnelIP, 1);
  ASSERT_TRUE(notKicked.status()) << notKicked.status().error().message();
  const size_t from = l.agentLog().size();
  ASSERT_TRUE((*c)->SelectExitNode(ctx, other.id));
  auto moved = waitForStatus(
      l, [&](const ipc::StatusResult& s) { return s.ExitNodeStatus == "connected" && s.ExitNodeID == other.id; },
      "the other exit node connected");
  EXPECT_FALSE(moved.ExitSelectionAuto);
  EXPECT_EQ(moved.SelectedExitNodeID, other.id);
  std::vector<DatagramCatcher::Datagram> kicks;
  auto st = lab::Lab::waitFor(
      [&] {
        auto more = kick.drain();
        kicks.insert(kicks.end(), more.begin(), more.end());
        return kicks.size() >= 5;
      },
      kChangeLimit, "the five kick datagrams at " + other.tunnelIP + ":1", 100ms);
  EXPECT_TRUE(st) << st.error().message() << "\n" << l.trail();
  for (const auto& d : kicks) {
    EXPECT_EQ(d.from, moved.TunnelIP) << "a kick datagram that did not come through the tunnel";
    EXPECT_EQ(d.payload, std::string(1, '\0'));
  }
  ASSERT_NO_FATAL_FAILURE(waitForLogLine(from, {"handshake initiation complete", other.id}));
  const std::string kickLog = l.agentLog().substr(from);
  EXPECT_TRUE(lastLineWith(kickLog, {"forcing WireGuard handshake with exit node tunnel IP", other.tunnelIP}))
      << lab::tailLines(kickLog);
  EXPECT_TRUE(lastLineWith(kickLog, {"exit node handshake verified", other.id, "true"})) << lab::tailLines(kickLog);
  EXPECT_TRUE(notKicked.drain().empty()) << "the previous exit node was kicked";
  ASSERT_NO_FATAL_FAILURE(expectExitThrough(other));

  // A gateway the policy does not offer is refused and changes nothing.
  auto refused = (*c)->SelectExitNode(ctx, "gw-9");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("not offered"), std::string::npos) << refused.error().message();
  EXPECT_EQ(exitPeerKey(l), other.engine->publicKey);

  // The choice is stored with the account: a restarted agent routes through it again.
  c->reset();
  ASSERT_NO_FATAL_FAILURE(restart());
  auto restored = waitForStatus(
      l, [&](const ipc::StatusResult& s) { return s.ExitNodeStatus == "connected" && s.ExitNodeID == other.id; },
      "the stored exit node after a restart");
  EXPECT_TRUE(restored.ExitNodeEnabled);
  st = lab::Lab::waitFor(splitRoutes, kChangeLimit, "the exit routes after a restart", 200ms);
  ASSERT_TRUE(st) << st.error().message() << "\n" << l.trail();
  ASSERT_NO_FATAL_FAILURE(expectExitThrough(other));

  // Disabled: the default routes go, the status settles on "disabled", and the internet
  // no longer answers.
  c = l.dialAgent();
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->SetExitNodeEnabled(ctx, false));
  auto disabled = waitForStatus(
      l,
      [](const ipc::StatusResult& s) {
        return s.ExitNodeStatus == "disabled" && s.ExitNodeID.empty() && !s.ExitNodeEnabled;
      },
      "the exit node disabled");
  EXPECT_EQ(disabled.SelectedExitNodeID, "");
  EXPECT_FALSE(splitRoutes()) << l.tunnelRoutes();
  EXPECT_EQ(exitPeerKey(l), "");
  for (const auto& g : gateways) EXPECT_FALSE(l.pingOnce(g.internetHost)) << g.internetHost;
  EXPECT_TRUE(l.pingBehindOnce(2s)) << "the network behind gateway 1 went away";
}

// The control plane has another key registered for the agent: the engine ends for good
// and tells the user the command that re-registers.
TEST_F(EngineNetns, KeyMismatchEndsTheEngineForGood) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  if (IsSkipped()) return;
  lab::Lab& l = *lab_;
  ASSERT_TRUE(l.stopAgent());
  ASSERT_TRUE(l.setLayout(lab::Layout::of(false, false, l.gateway2().publicKey)));
  const size_t from = l.agentLog().size();
  ASSERT_TRUE(l.startAgent());
  ASSERT_NO_FATAL_FAILURE(waitForLogLine(from, {"local public key does not match registered key"}));
  if (IsSkipped()) return;
  const std::string log = l.agentLog().substr(from);
  EXPECT_TRUE(lastLineWith(log, {"PUBLIC KEY MISMATCH DETECTED"})) << lab::tailLines(log);
  EXPECT_TRUE(lastLineWith(log, {"run 'kelvoctl login' to re-register"})) << lab::tailLines(log);
  EXPECT_FALSE(lastLineWith(log, {"run 'torvane login'"})) << "names a command that does not exist";
  auto ended = waitForStatus(
      l, [](const ipc::StatusResult& s) { return s.LastError == "key_mismatch"; }, "the status to name the mismatch");
  EXPECT_EQ(ended.ConnectionState, "disconnected");
  EXPECT_FALSE(ended.Connected);
  ASSERT_NO_FATAL_FAILURE(expectNoRetry(from));
  EXPECT_FALSE(l.pingBehindOnce(500ms)) << "the tunnel stayed up";
}

// An enrolment token devcp refuses leaves the agent without identity: the engine ends for
// good asking for a sign-in.
TEST(EngineNetnsSignIn, RefusedEnrolmentEndsTheEngineAskingForSignIn) {
  TORVANE_NETNS_REQUIRE();
  lab::Options o;
  o.wardendPath = WARDEND_PATH;
  o.agentEnrollmentToken = "not-a-token-devcp-knows";
  auto built = lab::Lab::build(o);
  ASSERT_TRUE(built) << built.error().message();
  lab::Lab& l = **built;
  ASSERT_TRUE(l.startAgent());
  auto st = lab::Lab::waitFor(
      [&] { return lastLineWith(l.agentLog(), {"not logged in: please complete login before connecting"}).has_value(); },
      kConnectLimit, "the engine to ask for a sign-in", 100ms);
  ASSERT_TRUE(st) << st.error().message() << "\n" << l.trail();
  auto ended = waitForStatus(
      l, [](const ipc::StatusResult& s) { return s.LastError == "login_required"; },
      "the status to ask for a sign-in");
  EXPECT_EQ(ended.ConnectionState, "disconnected");
  EXPECT_GE(l.devcp()->requestCount("/v1/agent/auth/token"), 1u);
  EXPECT_EQ(l.devcp()->requestCount("/v1/agent/register"), 0u);
  auto exchanges = l.devcp()->requestCount("/v1/agent/auth/token");
  std::this_thread::sleep_for(5s);  // the first retry would come after 2 s
  EXPECT_EQ(l.devcp()->requestCount("/v1/agent/auth/token"), exchanges) << "the engine tried again";
  EXPECT_EQ(l.agentLog().find("not-a-token-devcp-knows"), std::string::npos) << "the enrolment token was logged";
}

}  // namespace
}  // namespace torvane
