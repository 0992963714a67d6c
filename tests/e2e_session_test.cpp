// The connected session end to end: wardend in its own network namespace, connected through
// a wireguard-go gateway to the host behind it, with devcp (in-process, in a namespace of its
// own) as its control plane. devcp records every heartbeat, answers with commands, revokes,
// demands an upgrade and pushes events; the tests look at what the agent then does through
// its pipe status, its log, its tunnel, its stored state and the namespace's routes. The
// agent's heartbeat interval is shortened to a few seconds. Root only; skips elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"
#include "internal/state/crypto.hpp"
#include "internal/state/state.hpp"
#include "tests/lab/lab.hpp"
#include "tests/lab/stored_states.hpp"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using lab::Lab;
using lab::lastLineWith;

constexpr int kHeartbeatSec = 2;
constexpr auto kConnectLimit = 60s;
// For what should follow within a few heartbeats.
constexpr auto kEffectLimit = 20s;
// For a recovery after the agent's address went: a heartbeat sent on a connection the change
// broke holds the session loop for its time-out of 10 s and then for its one retry.
constexpr auto kRecoveryLimit = 45s;
// For the events stream after a network change. The recovery tells the stream to reconnect
// before it puts the routes around the tunnel back, and the new stream's dial can win that
// race: its first packet then leaves with the tunnel's source address, no answer comes back,
// and the dial waits out its 30 s connect limit before the stream retries after 1-1.5 s.
constexpr auto kResubscribeLimit = 50s;

constexpr const char* kHeartbeatPath = "/v1/agent/heartbeat";
constexpr const char* kConfigPath = "/v1/agent/config";

// The keys every heartbeat carries, also when zero, and every key a heartbeat may carry.
const std::set<std::string> kAlwaysInHeartbeat = {"agent_id",           "tenant_id",   "rx_bytes", "tx_bytes",
                                                  "connected_gateways", "system_load", "connected"};
const std::set<std::string> kHeartbeatKeys = {
    "agent_id",
    "tenant_id",
    "rx_bytes",
    "tx_bytes",
    "connected_gateways",
    "system_load",
    "candidates",
    "nat_type",
    "punch_stats",
    "gateway_id",
    "tunnel_ip",
    "connected",
    "os",
    "version",
    "policy_version",
    "allowed_routes",
    "posture",
    "dns_failure_mode",
    "dns_resolver_state",
    "dns_resolver_reason",
    "dns_resolver_checked_at",
    "dns_strict_guard_active",
    "dns_strict_guard_apply_error",
    "tls_inspection_trust_state",
    "tls_inspection_trust_fingerprint",
    "tls_inspection_trust_generation",
    "tls_inspection_active_trust_fingerprint",
    "tls_inspection_active_trust_generation",
    "tls_inspection_pending_trust_fingerprint",
    "tls_inspection_pending_trust_generation",
    "tls_inspection_trust_error",
    "failover_events",
    "gateway_health",
    "farway_region",
    "farway_rule_pinned",
};

// One heartbeat as devcp received it.
struct Heartbeat {
  Json body;
  TimePoint at;
  std::string userAgent;
};

// The configuration version a fetch named: the query of a GET, the body of a POST.
std::string fetchedVersion(const devcp::SeenRequest& r) {
  if (r.method == "GET") return r.query.count("current_version") ? r.query.at("current_version") : "";
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("current_version") && j["current_version"].is_string()
             ? j["current_version"].get<std::string>()
             : "";
}

class SessionNetns : public ::testing::Test {
 protected:
  void TearDown() override {
    if (lab_) lab_->keepLogsOfTheCase();
  }
  void SetUp() override {
    TORVANE_NETNS_REQUIRE();
    lab::Options o;
    o.wardendPath = WARDEND_PATH;
    o.heartbeatIntervalSec = heartbeatIntervalSec();
    auto built = Lab::build(o);
    ASSERT_TRUE(built) << built.error().message();
    lab_ = std::move(*built);
  }

  virtual int heartbeatIntervalSec() const { return kHeartbeatSec; }

  devcp::Server& cp() { return *lab_->devcp(); }

  // Starts wardend and waits until its ping reaches the host behind the gateway and its
  // session loop has subscribed to devcp's events (which it does as it starts).
  void startConnected() {
    ASSERT_TRUE(lab_->startAgent());
    auto st = Lab::waitFor([&] { return lab_->pingBehindOnce(500ms); }, kConnectLimit,
                           "wardend to carry a ping to the host behind the gateway", 200ms);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
    ASSERT_NO_FATAL_FAILURE(waitForEventStream());
  }

  std::vector<Heartbeat> heartbeats() {
    std::vector<Heartbeat> out;
    for (const auto& r : cp().requestsTo(kHeartbeatPath)) {
      out.push_back({Json::parse(r.body, nullptr, false), r.at, r.header("user-agent")});
    }
    return out;
  }

  void waitForHeartbeats(size_t n, Duration limit = kEffectLimit) {
    auto st = Lab::waitFor([&] { return cp().requestCount(kHeartbeatPath) >= n; }, limit,
                           fmt::format("{} heartbeats at devcp", n), 100ms);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  }

  // The first heartbeat from index `from` on that meets cond.
  Heartbeat waitForHeartbeat(size_t from, const std::function<bool(const Json&)>& cond, const std::string& what) {
    Heartbeat found;
    auto st = Lab::waitFor(
        [&] {
          auto all = heartbeats();
          for (size_t i = from; i < all.size(); ++i) {
            if (all[i].body.is_object() && cond(all[i].body)) {
              found = all[i];
              return true;
            }
          }
          return false;
        },
        kEffectLimit, what, 100ms);
    auto all = heartbeats();
    EXPECT_TRUE(st) << st.error().message() << "\nlast heartbeat: " << (all.empty() ? "none" : all.back().body.dump())
                    << "\n" << lab_->trail();
    return found;
  }

  void waitForLog(size_t from, const std::vector<std::string>& parts, Duration limit = kEffectLimit) {
    auto st = lab_->waitForLogLine(from, parts, limit);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  }

  ipc::StatusResult waitForStatus(const std::function<bool(const ipc::StatusResult&)>& cond, const std::string& what) {
    ipc::StatusResult last;
    auto st = lab_->waitForStatus(cond, kEffectLimit, what, &last);
    EXPECT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
    return last;
  }

  void waitForEventStream() {
    auto st = Lab::waitFor([&] { return cp().openEventStreams() > 0; }, kEffectLimit,
                           "the agent to subscribe to devcp's events", 100ms);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  }

  // Every account state the agent stored, opened with the agent's machine key.
  std::vector<state::AgentState> storedStates() {
    std::vector<state::AgentState> out;
    for (auto& s : lab::storedAccountStates(lab_->programData())) {
      EXPECT_TRUE(s) << s.error().message();
      if (s) out.push_back(std::move(*s));
    }
    return out;
  }

  // The engine makes no further attempt and sends no further heartbeat: a few heartbeat
  // periods pass without either.
  void expectSessionOver(size_t logFrom) {
    const size_t beats = cp().requestCount(kHeartbeatPath);
    auto attempts = [&] { return text::split(lab_->agentLog().substr(logFrom), "runMain starting").size(); };
    const size_t before = attempts();
    std::this_thread::sleep_for(std::chrono::seconds(2 * kHeartbeatSec + 1));
    EXPECT_EQ(attempts(), before) << "the engine tried again\n" << lab_->trail();
    EXPECT_EQ(cp().requestCount(kHeartbeatPath), beats) << "heartbeats went on\n" << lab_->trail();
    EXPECT_FALSE(lab_->pingBehindOnce(500ms)) << "the tunnel still carries traffic";
  }

#ifdef KELVOCTL_PATH
  // kelvoctl's standard output for args, run as a user would against this agent.
  std::string kelvoctl(const std::vector<std::string>& args) {
    auto r = lab_->runKelvoctl(KELVOCTL_PATH, args, 30s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return "";
    EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
    return r->out;
  }
#endif

  std::unique_ptr<Lab> lab_;
};

TEST_F(SessionNetns, HeartbeatsReportTheSessionAtTheConfiguredInterval) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  if (IsSkipped()) return;

  // A few heartbeats well within the default period of 30 s, not in one burst.
  ASSERT_NO_FATAL_FAILURE(waitForHeartbeats(4));
  auto beats = heartbeats();
  EXPECT_GE(beats[3].at - beats[0].at, std::chrono::seconds(kHeartbeatSec))
      << "four heartbeats came at once: the interval is not kept";

  // Traffic through the tunnel shows in the next heartbeats.
  ASSERT_TRUE(lab_->pingBehindOnce(2s));
  const size_t from = heartbeats().size();
  Heartbeat hb = waitForHeartbeat(
      from,
      [](const Json& b) {
        return b.value("connected", false) && b.value("rx_bytes", int64_t{0}) > 0 && b.value("tx_bytes", int64_t{0}) > 0;
      },
      "a connected heartbeat with traffic");
  ASSERT_TRUE(hb.body.is_object());
  SCOPED_TRACE(hb.body.dump());
  const Json& b = hb.body;

  for (const auto& key : kAlwaysInHeartbeat) EXPECT_TRUE(b.contains(key)) << "missing " << key;
  for (const auto& [key, _] : b.items()) EXPECT_TRUE(kHeartbeatKeys.count(key)) << "unknown key " << key;

  auto stored = storedStates();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(b["agent_id"], stored[0].AgentID);
  EXPECT_TRUE(stored[0].AgentID.starts_with("agent-")) << stored[0].AgentID;
  EXPECT_EQ(b["tenant_id"], "tenant-dev");
  EXPECT_EQ(b["connected_gateways"], 1);
  EXPECT_EQ(b.value("gateway_id", ""), "gw-1");
  EXPECT_EQ(b.value("policy_version", ""), "lab-1");
  EXPECT_EQ(b.value("os", ""), "windows");
  const std::string version = b.value("version", "");
  EXPECT_FALSE(version.empty());
  EXPECT_TRUE(hb.userAgent.starts_with(fmt::format("Torvane-Agent/{} ", version))) << hb.userAgent;
  const Json& load = b["system_load"];
  ASSERT_TRUE(load.is_object());
  ASSERT_TRUE(load.contains("cpu") && load["cpu"].is_number());
  ASSERT_TRUE(load.contains("mem") && load["mem"].is_number());
  EXPECT_GE(load["cpu"].get<double>(), 0);
  EXPECT_LE(load["cpu"].get<double>(), 100);
  EXPECT_GT(load["mem"].get<double>(), 0);
  EXPECT_LE(load["mem"].get<double>(), 100);
  // No STUN servers in the lab: no public endpoint to report. Routes are never reported.
  EXPECT_FALSE(b.contains("candidates"));
  EXPECT_FALSE(b.contains("nat_type"));
  EXPECT_FALSE(b.contains("allowed_routes"));
  if (b.contains("posture")) {
    EXPECT_TRUE(b["posture"].is_object());
  }
  if (b.contains("gateway_health")) {
    ASSERT_TRUE(b["gateway_health"].is_array());
    for (const auto& g : b["gateway_health"]) EXPECT_EQ(g.value("gateway_id", ""), "gw-1");
  }

  // The heartbeat's roll-up reaches the status the user sees.
  auto s = waitForStatus([](const ipc::StatusResult& r) { return r.AgentStatus == "online" && r.RXBytes > 0; },
                         "the heartbeat's figures in the status");
  EXPECT_EQ(b.value("tunnel_ip", ""), s.TunnelIP);
  EXPECT_TRUE(s.TunnelIP.starts_with("100.64.0.")) << s.TunnelIP;
  EXPECT_EQ(s.GatewaysTotal, 1);
  EXPECT_EQ(s.GatewayID, "gw-1");
  EXPECT_EQ(s.ConnectionState, "connected");
  EXPECT_GT(s.TXBytes, 0u);

  // Nothing secret in the log.
  const std::string log = lab_->agentLog();
  for (const std::string& secret : {stored[0].AccessToken, stored[0].RefreshToken, stored[0].WGPrivateKey}) {
    if (!secret.empty()) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "a secret was logged";
    }
  }
}

TEST_F(SessionNetns, CommandsInTheHeartbeatAnswerAreCarriedOut) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  if (IsSkipped()) return;

  // reload_config: the configuration is fetched again, naming the version in force, which
  // has not changed.
  size_t from = lab_->agentLog().size();
  size_t fetches = cp().requestCount(kConfigPath);
  cp().queueCommand(R"({"type":"reload_config"})");
  ASSERT_NO_FATAL_FAILURE(waitForLog(from, {"reload_config command received, refreshing config"}));
  auto st = Lab::waitFor([&] { return cp().requestCount(kConfigPath) > fetches; }, kEffectLimit,
                         "a configuration fetch after reload_config", 100ms);
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  auto fetch = cp().requestsTo(kConfigPath)[fetches];
  EXPECT_EQ(fetchedVersion(fetch), "lab-1");
  EXPECT_EQ(fetch.status, 304);

  // failover: the supervisor is asked for each named gateway; one it does not know and a
  // command without a gateway are warned about, in the order given.
  from = lab_->agentLog().size();
  cp().queueCommand(R"({"type":"failover","gateway_id":"gw-1"})");
  cp().queueCommand(R"({"type":"failover","gateway_id":"gw-9"})");
  cp().queueCommand(R"({"type":"failover"})");
  cp().queueCommand(R"({"type":"no_such_command"})");
  ASSERT_NO_FATAL_FAILURE(waitForLog(from, {"failover command missing gateway id"}));
  const std::string log = lab_->agentLog().substr(from);
  auto failed = text::split(log, "failover target failed");
  EXPECT_EQ(failed.size(), 2u) << "one failed target expected\n" << lab::tailLines(log);
  auto line = lastLineWith(log, {"failover target failed"});
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("gateway gw-9 not found"), std::string::npos) << *line;
  EXPECT_LT(log.find("failover target failed"), log.find("failover command missing gateway id"));
  EXPECT_TRUE(lab_->pingBehindOnce(2s)) << "the session did not survive the failover commands";

  // disconnect: the engine stops and stays stopped.
  from = lab_->agentLog().size();
  cp().queueCommand(R"({"type":"disconnect"})");
  ASSERT_NO_FATAL_FAILURE(waitForLog(from, {"disconnect command received from control plane"}));
  auto down = waitForStatus([](const ipc::StatusResult& s) { return s.ConnectionState == "disconnected"; },
                            "the status to show the disconnection");
  EXPECT_FALSE(down.Connected) << ipc::marshal(down);
  ASSERT_NO_FATAL_FAILURE(expectSessionOver(from));
}

// Revocation, told either way, ends the session for good and leaves no token on disk.
class RevocationNetns : public SessionNetns, public ::testing::WithParamInterface<bool> {};

TEST_P(RevocationNetns, EndsTheSessionWithTheTokensRemoved) {
  const bool viaEvents = GetParam();
  ASSERT_NO_FATAL_FAILURE(startConnected());
  if (IsSkipped()) return;
  auto before = storedStates();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_FALSE(before[0].AccessToken.empty()) << "the stored state cannot be read as the agent wrote it";
  const std::string agentID = before[0].AgentID;

  const size_t from = lab_->agentLog().size();
  if (viaEvents) {
    cp().pushEvents("event: revoked\ndata: {}\n\n");
    ASSERT_NO_FATAL_FAILURE(waitForLog(from, {"agent revoked via SSE, stopping"}));
  } else {
    cp().revokeAgent(agentID);
    ASSERT_NO_FATAL_FAILURE(waitForLog(from, {"agent revoked; stopping"}));
  }
  // The first status that names the revocation shows the session over, without anything of
  // its tunnel: no gateway, no count, no peer list.
  auto ended = waitForStatus([](const ipc::StatusResult& s) { return s.LastError == "revoked"; },
                             "the status to show the revocation");
  {
    SCOPED_TRACE(ipc::marshal(ended));
    EXPECT_EQ(ended.ConnectionState, "disconnected");
    EXPECT_FALSE(ended.Connected);
    EXPECT_EQ(ended.GatewaysTotal, 0);
    EXPECT_EQ(ended.GatewaysConnected, 0);
    EXPECT_EQ(ended.GatewayID, "");
    EXPECT_TRUE(ended.Peers.empty());
  }
#ifdef KELVOCTL_PATH
  const std::string card = kelvoctl({"status"});
  EXPECT_EQ(card.find("GATEWAYS"), std::string::npos) << card;
#endif

  auto after = storedStates();
  EXPECT_FALSE(after.empty());
  for (const auto& s : after) {
    SCOPED_TRACE(s.AgentID.empty() ? "an account without identity" : s.AgentID);
    EXPECT_TRUE(s.AccessToken.empty()) << "an access token stays on disk";
    EXPECT_TRUE(s.RefreshToken.empty()) << "a refresh token stays on disk";
  }
  ASSERT_NO_FATAL_FAILURE(expectSessionOver(from));
}

INSTANTIATE_TEST_SUITE_P(EventsOrHeartbeat, RevocationNetns, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "ThroughTheEventsStream" : "InTheHeartbeatAnswer";
                         });

// The control plane stops answering heartbeats and the status says so; the user disconnects
// during the outage. The note belonged to the session: the first status after the stop no
// longer carries it, and none does after the control plane is back while nothing connects.
TEST_F(SessionNetns, TheUnreachableNoteEndsWithTheUsersStop) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  if (IsSkipped()) return;
  cp().setOverride("POST", kHeartbeatPath, devcp::Reply{503, "unavailable"});
  waitForStatus([](const ipc::StatusResult& s) { return s.LastError.starts_with("control plane unreachable"); },
                "the status to report the control plane unreachable");

  auto c = lab_->dialAgent();
  ASSERT_TRUE(c) << c.error().message();
  auto [ctx, cancel] = withTimeout(Context::background(), kEffectLimit);
  CancelGuard guard(cancel);
  ASSERT_TRUE((*c)->Stop(ctx));  // what `kelvoctl down` asks
  auto stopped = lab_->agentStatus();
  ASSERT_TRUE(stopped) << stopped.error().message();
  {
    SCOPED_TRACE(ipc::marshal(*stopped));
    EXPECT_EQ(stopped->ConnectionState, "disconnected");
    EXPECT_EQ(stopped->LastError, "");
    EXPECT_TRUE(stopped->Peers.empty());
  }

  const size_t beats = cp().requestCount(kHeartbeatPath);
  cp().clearOverrides();
  std::this_thread::sleep_for(std::chrono::seconds(2 * kHeartbeatSec + 1));
  auto later = lab_->agentStatus();
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->ConnectionState, "disconnected") << ipc::marshal(*later);
  EXPECT_EQ(later->LastError, "") << ipc::marshal(*later);
  EXPECT_EQ(cp().requestCount(kHeartbeatPath), beats) << "a stopped agent sent heartbeats";
}

TEST_F(SessionNetns, PushedConfigurationChangeIsFetchedAndApplied) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  if (IsSkipped()) return;
  Lab& l = *lab_;

  // A second gateway: the event makes the agent fetch it, and both become peers with the
  // second one's network routed into the tunnel.
  size_t from = l.agentLog().size();
  size_t fetches = cp().requestCount(kConfigPath);
  ASSERT_TRUE(l.setLayout(lab::Layout::of(true, false)));
  cp().pushEvents("event: config_changed\ndata: {\"policy_version\":\"lab-2\"}\n\n");
  ASSERT_NO_FATAL_FAILURE(waitForLog(from, {"SSE config_changed event received"}));
  auto st = Lab::waitFor(
      [&] { return l.agentHandshakes().size() == 2 && l.tunnelRoutes().find(Lab::kGateway2Net) != std::string::npos; },
      kEffectLimit, "the second gateway as a peer with its route", 200ms);
  ASSERT_TRUE(st) << st.error().message() << "\nroutes: " << l.tunnelRoutes() << "\n" << l.trail();
  EXPECT_TRUE(l.agentHandshakes().count(l.gateway2().publicKey));
  ASSERT_NO_FATAL_FAILURE(waitForLog(from, {"config reloaded", "lab-2"}));
  auto changed = cp().requestsTo(kConfigPath);
  ASSERT_GT(changed.size(), fetches);
  EXPECT_EQ(fetchedVersion(changed[fetches]), "lab-1");
  EXPECT_EQ(changed[fetches].status, 200);
  waitForStatus([](const ipc::StatusResult& r) { return r.PolicyVersion == "lab-2"; },
                "the new policy version in the status");
  EXPECT_TRUE(l.pingBehindOnce(2s)) << "the first gateway's network went away";
  waitForHeartbeat(heartbeats().size(), [](const Json& b) { return b.value("policy_version", "") == "lab-2"; },
                   "a heartbeat naming the new policy version");

  // The same event with nothing changed: the fetch is answered 304 and nothing moves.
  const auto peers = l.agentHandshakes();
  const std::string routes = l.tunnelRoutes();
  from = l.agentLog().size();
  fetches = cp().requestCount(kConfigPath);
  cp().pushEvents("event: config_changed\ndata: {\"policy_version\":\"lab-2\"}\n\n");
  st = Lab::waitFor([&] { return cp().requestCount(kConfigPath) > fetches; }, kEffectLimit,
                    "a configuration fetch after the second event", 100ms);
  ASSERT_TRUE(st) << st.error().message() << "\n" << l.trail();
  auto unchanged = cp().requestsTo(kConfigPath)[fetches];
  EXPECT_EQ(fetchedVersion(unchanged), "lab-2");
  EXPECT_EQ(unchanged.status, 304);
  // The loop serves one event at a time: once a later heartbeat went out, the 304 was dealt with.
  waitForHeartbeat(heartbeats().size(), [](const Json&) { return true; }, "a heartbeat after the 304");
  EXPECT_FALSE(lastLineWith(l.agentLog().substr(from), {"config reloaded"})) << l.trail();
  std::set<std::string> keysBefore, keysAfter;
  for (const auto& [k, _] : peers) keysBefore.insert(k);
  for (const auto& [k, _] : l.agentHandshakes()) keysAfter.insert(k);
  EXPECT_EQ(keysAfter, keysBefore);
  EXPECT_EQ(l.tunnelRoutes(), routes);
}

TEST_F(SessionNetns, UpgradeDemandIsReportedAndItsDownloadNeverFetched) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  if (IsSkipped()) return;
  Lab& l = *lab_;
  // An address inside the lab that devcp serves, so that a fetch of it would show there.
  const std::string downloadPath = "/downloads/torvane-99.0.0.msi";
  const std::string downloadURL = fmt::format("https://{}:{}{}", Lab::kControlPlaneAddr, Lab::kControlPlanePort, downloadPath);
  const std::string demand =
      Json{{"min_version", "99.0.0"}, {"download_url", downloadURL}, {"message", "this agent is too old"}}.dump();

  const size_t from = l.agentLog().size();
  const size_t beats = cp().requestCount(kHeartbeatPath);
  cp().setOverride("POST", kHeartbeatPath, devcp::Reply{426, demand});
  auto s = waitForStatus([](const ipc::StatusResult& r) { return r.UpgradeRequired; },
                         "the upgrade demand in the status");
  EXPECT_EQ(s.LastError, "upgrade required");
  EXPECT_EQ(s.MinVersion, "99.0.0");
  EXPECT_EQ(s.DownloadURL, downloadURL);
  ASSERT_NO_FATAL_FAILURE(waitForLog(from, {"agent version too old", "upgrade required"}));

#ifdef KELVOCTL_PATH
  {
    process::Options o;
    o.env = {"PROGRAMDATA=" + l.programData(), "TORVANE_IPC_SOCKET=", "NO_COLOR=1"};
    o.combineOutput = false;
    auto [ctx, cancel] = withTimeout(Context::background(), 30s);
    CancelGuard guard(cancel);
    auto r = process::run(ctx, KELVOCTL_PATH, {"status", "--json"}, o);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->exitCode, 0) << r->out << r->err;
    auto rec = ipc::unmarshal<ipc::StatusResult>(r->out);
    ASSERT_TRUE(rec) << rec.error().message() << "\n" << r->out;
    EXPECT_TRUE(rec->UpgradeRequired);
    EXPECT_EQ(rec->LastError, "upgrade required");
    EXPECT_EQ(rec->MinVersion, "99.0.0");
    EXPECT_EQ(rec->DownloadURL, downloadURL);
  }
#endif

  // The session goes on reporting (each answer the same demand), nothing is retried, and
  // the download is never fetched.
  ASSERT_NO_FATAL_FAILURE(waitForHeartbeats(beats + 3));
  EXPECT_FALSE(lastLineWith(l.agentLog().substr(from), {"heartbeat failed, retrying once"})) << l.trail();
  for (const auto& r : cp().requests()) EXPECT_FALSE(r.path.starts_with("/downloads")) << r.method << " " << r.path;
  EXPECT_TRUE(l.pingBehindOnce(2s)) << "the upgrade demand ended the tunnel";
}

// The agent's address goes and comes back with another default gateway: the network monitor
// notices, the recovery runs, the routes that keep the gateways and devcp out of the exit
// tunnel follow the new gateway, and traffic flows again.
//
// At the agent's default heartbeat interval: while the address is gone, a heartbeat waits
// out its time-out and its retry (20 s) and the loop serves nothing else meanwhile; at an
// interval shorter than that, the next heartbeat is due whenever one ends, and the loop
// picks the network change or the next heartbeat at random, so the recovery could wait
// for several of them.
class RecoveryNetns : public SessionNetns {
 protected:
  int heartbeatIntervalSec() const override { return 0; }
};

TEST_F(RecoveryNetns, NetworkChangeMovesTheBypassRoutes) {
  Lab& l = *lab_;
  constexpr const char* kNewRouterAddr = "192.168.77.254";
  ASSERT_TRUE(l.topology().ipIn(l.routerNs(), {"addr", "add", fmt::format("{}/24", kNewRouterAddr), "dev", "lan0"}));
  // The exit gateway takes the default routes, so the gateways and devcp need routes
  // around the tunnel through the physical gateway.
  ASSERT_TRUE(l.setLayout(lab::Layout::of(true, true)));
  ASSERT_NO_FATAL_FAILURE(startConnected());
  if (IsSkipped()) return;
  // The heartbeat of the loop's start is behind us; the next one is half a minute away.
  ASSERT_NO_FATAL_FAILURE(waitForHeartbeats(1));

  auto routesVia = [&](const std::string& gateway) {
    std::set<std::string> out;
    auto r = l.inAgent("ip", {"-4", "route", "show", "via", gateway});
    if (!r) return out;
    for (const auto& line : text::split(*r, "\n")) {
      auto f = text::fields(line);
      if (!f.empty() && f[0] != "default") out.insert(f[0]);
    }
    return out;
  };
  std::set<std::string> bypassed;
  auto st = Lab::waitFor(
      [&] {
        bypassed = routesVia(Lab::kRouterAddr);
        return bypassed.count(Lab::kGatewayPublicAddr) != 0 && bypassed.count(Lab::kControlPlaneAddr) != 0;
      },
      kEffectLimit, "routes to the gateways and devcp around the tunnel", 200ms);
  ASSERT_TRUE(st) << st.error().message() << "\n" << l.trail();

  // The address goes (and with it every route through the old gateway).
  size_t from = l.agentLog().size();
  ASSERT_TRUE(l.inAgent("ip", {"addr", "del", fmt::format("{}/24", Lab::kAgentAddr), "dev", "lan0"}));
  ASSERT_NO_FATAL_FAILURE(waitForLog(from, {"network change detected, resetting connections"}, kRecoveryLimit));

  // It comes back with a new default gateway, which is in place before the address is, so
  // that the monitor sees one change with both.
  from = l.agentLog().size();
  const size_t subscriptions = cp().eventConnections();
  ASSERT_TRUE(l.inAgent("ip", {"route", "add", "default", "via", kNewRouterAddr, "dev", "lan0", "onlink"}));
  ASSERT_TRUE(l.inAgent("ip", {"addr", "add", fmt::format("{}/24", Lab::kAgentAddr), "dev", "lan0"}));
  ASSERT_NO_FATAL_FAILURE(waitForLog(from, {"network change detected, resetting connections"}, kRecoveryLimit));

  st = Lab::waitFor(
      [&] { return std::ranges::includes(routesVia(kNewRouterAddr), bypassed) && routesVia(Lab::kRouterAddr).empty(); },
      kEffectLimit, "the routes around the tunnel to follow the new gateway", 200ms);
  EXPECT_TRUE(st) << st.error().message() << "\nwanted via " << kNewRouterAddr << ": "
                  << text::join(std::vector<std::string>(bypassed.begin(), bypassed.end()), " ") << "\n"
                  << l.inAgent("ip", {"route"}).value_or("") << "\n" << l.trail();

  // The tunnel carries traffic again, and the agent's events stream, told by the recovery
  // to reconnect at once, reaches devcp again (at worst after one lost dial).
  st = l.waitFirstPing(kEffectLimit);
  EXPECT_TRUE(st) << st.error().message() << "\n" << l.trail();
  st = Lab::waitFor([&] { return cp().eventConnections() > subscriptions; }, kResubscribeLimit,
                    "the agent to subscribe to devcp's events again", 100ms);
  EXPECT_TRUE(st) << st.error().message() << "\n" << l.trail();
  EXPECT_NE(l.agentHandshakes()[l.gateway2().publicKey], 0) << "no handshake with the exit gateway";
}

}  // namespace
}  // namespace torvane
