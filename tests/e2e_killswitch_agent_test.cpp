// The kill switch of a real wardend whose device policy enforces it, against nftables in the
// lab's agent namespace: it holds while the agent is killed and started again (a sender runs
// across the restart and nothing of it may reach the LAN), and it comes down when the agent
// is stopped the way systemd and a console stop it. devcp (in-process) serves the policy; the
// agent caches it, so that its next start raises the switch before any configuration
// arrives. Traffic goes only from the agent namespace to a listener on the lab's router.
// Root only; skips elsewhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/fd.hpp"
#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"
#include "internal/ipc/methods.hpp"
#include "internal/state/crypto.hpp"
#include "internal/state/state.hpp"
#include "tests/lab/lab.hpp"
#include "tests/lab/stored_states.hpp"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using lab::Lab;

constexpr auto kConnectLimit = 60s;
// A stop waits for the engine's teardown, whose slowest step gives up after 5 s.
constexpr auto kStopLimit = 30s;
// Not a port any of the switch's allow rules names.
constexpr uint16_t kListenPort = 47011;

sockaddr_in routerListener() {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kListenPort);
  ::inet_pton(AF_INET, Lab::kRouterAddr, &sa.sin_addr);
  return sa;
}

// One datagram to the router's listener from the agent namespace: 0 when it left, else the
// errno (EPERM when the output hook dropped it).
int sendVerdict(const std::string& agentNs) {
  int verdict = 0;
  auto st = netns::inNamespace(agentNs, [&]() -> Status {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail(systemError("socket", errno));
    auto sa = routerListener();
    const char byte = 'x';
    verdict = ::sendto(fd.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ? errno : 0;
    return ok();
  });
  EXPECT_TRUE(st) << st.error().message();
  return st ? verdict : EINVAL;
}

// A UDP socket on the router's LAN address, the other end of the agent's physical link.
struct Listener {
  Fd fd;
  int received = 0;

  Status open(const std::string& ns) {
    return netns::inNamespace(ns, [&]() -> Status {
      fd = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd.valid()) return fail(systemError("socket", errno));
      // Room for every datagram of a leak, so that the count is the leak's size.
      const int buffer = 64 << 20;
      if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
        return fail(systemError("receive buffer", errno));
      }
      auto sa = routerListener();
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(systemError("bind", errno));
      return ok();
    });
  }
  int drain() {
    char buf[16];
    while (::recv(fd.get(), buf, sizeof buf, 0) > 0) ++received;
    return received;
  }
};

// Sends a datagram to the listener from the agent namespace every millisecond until stopped
// (at the latest when it goes), counting what the kernel let out and what it refused.
class Sender {
 public:
  explicit Sender(std::string ns) : ns_(std::move(ns)) {
    thread_ = std::thread([this] {
      auto st = netns::inNamespace(ns_, [this]() -> Status {
        Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return fail(systemError("socket", errno));
        auto sa = routerListener();
        const char byte = 's';
        while (!stop_.load()) {
          if (::sendto(fd.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 1) {
            ++sent_;
          } else if (errno == EPERM) {
            ++refused_;
          } else {
            ++failed_;
          }
          std::this_thread::sleep_for(1ms);
        }
        return ok();
      });
      if (!st) error_ = st.error().message();
    });
  }
  ~Sender() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int sent() const { return sent_.load(); }
  int refused() const { return refused_.load(); }
  int attempts() const { return sent_.load() + refused_.load() + failed_.load(); }
  const std::string& error() const { return error_; }

 private:
  std::string ns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0}, refused_{0}, failed_{0};
  std::string error_;
  std::thread thread_;
};

class KillSwitchAgentNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    TORVANE_NETNS_REQUIRE();
    lab::Options o;
    o.wardendPath = WARDEND_PATH;
    auto built = Lab::build(o);
    ASSERT_TRUE(built) << built.error().message();
    lab_ = std::move(*built);
    // The first configuration already carries the policy.
    auto cfg = nlohmann::json::parse(lab_->configJSON(lab_->initialLayout()));
    cfg["policy_version"] = cfg["policy_version"].get<std::string>() + "-ks";
    cfg["device_policy"] = {{"kill_switch", "enforce_on"}};
    lab_->devcp()->setConfigJSON(cfg.dump());
    auto st = listener_.open(lab_->routerNs());
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    if (lab_) lab_->keepLogsOfTheCase();
  }

  // The kill switch of every account state the agent stored.
  std::vector<std::string> cachedKillSwitch() {
    std::vector<std::string> out;
    for (const auto& s : lab::storedAccountStates(lab_->programData())) {
      if (s && s->DevicePolicy) out.push_back(s->DevicePolicy->KillSwitch);
    }
    return out;
  }

  void waitSwitchRaised(const std::string& what) {
    auto st = lab_->waitForStatus([](const ipc::StatusResult& s) { return s.KillSwitchActive; }, kConnectLimit,
                                  "the kill switch to be raised " + what);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  }

  // Starts the agent and waits until it is connected, its switch raised by the policy, and
  // the policy cached for the next start.
  void startEnforced() {
    ASSERT_TRUE(lab_->startAgent());
    auto st = Lab::waitFor([&] { return lab_->pingBehindOnce(500ms); }, kConnectLimit,
                           "wardend to carry a ping to the host behind the gateway", 200ms);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
    ASSERT_NO_FATAL_FAILURE(waitSwitchRaised("by the device policy"));
    st = Lab::waitFor(
        [&] {
          auto cached = cachedKillSwitch();
          return std::find(cached.begin(), cached.end(), "enforce_on") != cached.end();
        },
        kConnectLimit, "the agent to cache the device policy");
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  }

  // Sends sig to wardend and waits until it has ended.
  void endAgent(int sig) {
    auto pid = lab_->agentPid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, sig), 0) << std::strerror(errno);
    auto st = Lab::waitFor([&] { return !lab_->agentRunning(); }, kStopLimit,
                           fmt::format("wardend to end after signal {}", sig));
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
    // Forgets the ended process and waits until its engine is gone too.
    st = lab_->stopAgent();
    ASSERT_TRUE(st) << st.error().message();
  }

  // The switch's table in the agent namespace as nft lists it; empty when there is none.
  std::string firewallTableText() {
    auto listed = lab_->inAgent("nft", {"list", "table", "inet", "torvane_firewall"});
    return listed ? *listed : std::string();
  }

  // A datagram leaves the agent namespace and reaches the listener.
  void expectTrafficLeaves(const std::string& what) {
    const int before = listener_.drain();
    EXPECT_EQ(sendVerdict(lab_->agentNs()), 0) << what;
    EXPECT_TRUE(Lab::waitFor([&] { return listener_.drain() > before; }, 5s, "the datagram to arrive"));
  }

  bool firewallTableInAgent() {
    auto tables = lab_->inAgent("nft", {"list", "tables"});
    EXPECT_TRUE(tables) << tables.error().message();
    return tables && tables->find("torvane_firewall") != std::string::npos;
  }

  std::unique_ptr<Lab> lab_;
  Listener listener_;
};

TEST_F(KillSwitchAgentNetns, AnEnforcedSwitchHoldsWhileTheAgentIsKilledAndStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(startEnforced());
  ASSERT_EQ(sendVerdict(lab_->agentNs()), EPERM) << "the raised switch lets traffic out of the LAN link";

  Sender sender(lab_->agentNs());
  ASSERT_TRUE(Lab::waitFor([&] { return sender.attempts() >= 100; }, 10s, "the sender to get going"))
      << sender.error();
  const size_t logFrom = lab_->agentLog().size();
  const int beforeKill = sender.attempts();
  ASSERT_NO_FATAL_FAILURE(endAgent(SIGKILL));
  EXPECT_TRUE(firewallTableInAgent()) << "the rules went with the killed agent";

  ASSERT_TRUE(lab_->startAgent());
  auto st = lab_->waitForLogLine(logFrom, {"restoring kill switch from cached device policy"}, kConnectLimit);
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  ASSERT_NO_FATAL_FAILURE(waitSwitchRaised("after the restart"));
  // The connect that follows applies the policy again and replaces the gateway rule.
  st = Lab::waitFor([&] { return lab_->pingBehindOnce(500ms); }, kConnectLimit,
                    "the restarted wardend to carry a ping to the host behind the gateway", 200ms);
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  const int target = sender.attempts() + 200;
  ASSERT_TRUE(Lab::waitFor([&] { return sender.attempts() >= target; }, 10s, "the sender to go on"));
  sender.stop();
  ASSERT_EQ(sender.error(), "");

  // A datagram that got out would arrive within this second.
  (void)Lab::waitFor([&] { return listener_.drain() > 0; }, 1s, "a datagram that got out");
  std::cout << fmt::format("[figures] {} datagrams sent, {} of them from the kill on; {} let out, {} refused, "
                           "{} received\n",
                           sender.attempts(), sender.attempts() - beforeKill, sender.sent(), sender.refused(),
                           listener_.drain());
  EXPECT_EQ(listener_.drain(), 0) << "datagrams reached the LAN while the switch should hold";
  EXPECT_EQ(sender.sent(), 0) << "the kernel let datagrams out of the agent namespace";
}

// A start under the enforced switch (every boot of such a device) lets the gateways'
// first handshake out: the engine would try again only after 5 s, and the liveness probes
// would meanwhile declare the gateway dead.
TEST_F(KillSwitchAgentNetns, AStartUnderTheEnforcedSwitchHandshakesAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startEnforced());
  ASSERT_NO_FATAL_FAILURE(endAgent(SIGTERM));
  const size_t logFrom = lab_->agentLog().size();
  ASSERT_TRUE(lab_->startAgent());
  auto st = lab_->waitForLogLine(logFrom, {"restoring kill switch from cached device policy"}, kConnectLimit);
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  st = lab_->waitForLogLine(logFrom, {"applyConfig: final desired peer map before SyncPeers"}, kConnectLimit);
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  const auto peersGiven = std::chrono::steady_clock::now();
  st = Lab::waitFor([&] { return lab_->pingBehindOnce(500ms); }, kConnectLimit,
                    "the restarted wardend to carry a ping to the host behind the gateway", 100ms);
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  const auto took = std::chrono::steady_clock::now() - peersGiven;
  std::cout << fmt::format("[figures] first ping {} ms after the peers were given\n",
                           std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  EXPECT_LT(took, 4s) << "the first handshake was dropped: the engine's retry comes 5 s later\n" << lab_->trail();
  EXPECT_TRUE(lab_->agentStatus() && lab_->agentStatus()->KillSwitchActive);
}

// systemd's stop and shutdown send SIGTERM, a console stop SIGINT: either ends the agent,
// and with it the switch, enforced or not.
TEST_F(KillSwitchAgentNetns, StoppingTheAgentLowersAnEnforcedSwitch) {
  struct Case {
    std::string what;
    int sig;
  };
  const std::vector<Case> cases = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  ASSERT_NO_FATAL_FAILURE(startEnforced());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!lab_->agentRunning()) {
      ASSERT_TRUE(lab_->startAgent());
      ASSERT_NO_FATAL_FAILURE(waitSwitchRaised("from the cached policy"));
    }
    ASSERT_EQ(sendVerdict(lab_->agentNs()), EPERM) << "the raised switch lets traffic out of the LAN link";

    const size_t logFrom = lab_->agentLog().size();
    ASSERT_NO_FATAL_FAILURE(endAgent(c.sig));
    EXPECT_TRUE(lab_->waitForLogLine(logFrom, {"daemon stopping"}, 1s)) << "not a clean stop\n" << lab_->trail();

    EXPECT_FALSE(firewallTableInAgent()) << "the switch's table outlived the agent";
    expectTrafficLeaves("the stopped agent's switch still blocks");
  }
}

// The agent's nft, through a stand-in that refuses every script for the switch's table (or
// only those holding the text the flag file names) while the flag file exists: a raise fails
// as it does when nft is killed or refuses a rule. Listings pass. While the slow file exists,
// every call that concerns the switch's table first waits the seconds it names, as nft does on
// a busy machine. The agent runs in a mount namespace of its own, where the stand-in is bound
// over nft.
struct FailingNft {
  files::TempDir dir{"tv-nft"};
  std::string flag() const { return dir.path() + "/fail"; }
  std::string slowFlag() const { return dir.path() + "/slow"; }

  // The program the lab runs instead of wardend.
  Result<std::string> wrap(const std::string& wardend) const {
    const std::string real = dir.path() + "/nft.real";
    std::error_code ec;
    std::filesystem::copy_file("/usr/sbin/nft", real, ec);
    if (ec) return fail(Error("copy nft: " + ec.message()));
    const std::string shim = fmt::format(
        "#!/bin/sh\n"
        "delay=0\n"
        "[ -e {slow} ] && delay=$(cat {slow})\n"
        "if [ \"$1\" = -f ]; then\n"
        "  script=$(cat)\n"
        "  case \"$script\" in *torvane_firewall*) sleep \"$delay\";; esac\n"
        "  if [ -e {flag} ]; then\n"
        "    pattern=$(cat {flag})\n"
        "    case \"$script\" in *\"$pattern\"*) echo 'Error: refused by the test' >&2; exit 1;; esac\n"
        "  fi\n"
        "  printf '%s\\n' \"$script\" | exec {real} \"$@\"\n"
        "fi\n"
        "case \"$*\" in *torvane_firewall*) sleep \"$delay\";; esac\n"
        "exec {real} \"$@\"\n",
        fmt::arg("flag", flag()), fmt::arg("slow", slowFlag()), fmt::arg("real", real));
    const std::string wrapper = fmt::format(
        "#!/bin/sh\n"
        "exec unshare --mount --propagation private -- sh -c "
        "'mount --bind {shim} /usr/sbin/nft && exec \"$0\" \"$@\"' {wardend} \"$@\"\n",
        fmt::arg("shim", dir.path() + "/nft"), fmt::arg("wardend", wardend));
    for (const auto& [path, text] : {std::pair{dir.path() + "/nft", shim}, std::pair{dir.path() + "/wardend", wrapper}}) {
      if (auto st = files::writeAtomic(path, text); !st) return fail(st.error());
      if (::chmod(path.c_str(), 0755) != 0) return fail(systemError("chmod", errno));
    }
    return dir.path() + "/wardend";
  }
  // While on, refuses the scripts that hold `what`; every change of the table by default.
  Status refuse(bool on, std::string_view what = "torvane_firewall") const { return setFlag(flag(), on, what); }
  // While on, every call for the switch's table takes `seconds` longer.
  Status slow(bool on, int seconds = 0) const { return setFlag(slowFlag(), on, std::to_string(seconds)); }

 private:
  static Status setFlag(const std::string& path, bool on, std::string_view text) {
    if (on) return files::writeAtomic(path, std::string(text));
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail(Error("remove flag: " + ec.message()));
    return ok();
  }
};

// The lab runs wardend under the stand-in from here on.
void runUnder(Lab& lab, const FailingNft& nft) {
  auto wrapper = nft.wrap(WARDEND_PATH);
  ASSERT_TRUE(wrapper) << wrapper.error().message();
  lab.setWardendPath(*wrapper);
}

// A start whose raise fails says that the rules of the run before still hold only where
// they do: after a clean stop none is left and the computer is open; after a kill the rules
// of the run that died still hold it. Either way the raise holds once nft works again.
TEST_F(KillSwitchAgentNetns, AFailedRaiseSaysKeptRulesHoldOnlyWhereTheyDo) {
  struct Case {
    std::string what;
    int sig;
    bool kept;
  };
  const std::vector<Case> cases = {{"after a clean stop", SIGTERM, false}, {"after a kill", SIGKILL, true}};
  FailingNft nft;
  ASSERT_NO_FATAL_FAILURE(runUnder(*lab_, nft));
  ASSERT_NO_FATAL_FAILURE(startEnforced());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(endAgent(c.sig));
    ASSERT_EQ(firewallTableInAgent(), c.kept);
    ASSERT_TRUE(nft.refuse(true));
    const size_t logFrom = lab_->agentLog().size();
    ASSERT_TRUE(lab_->startAgent());
    auto st = lab_->waitForLogLine(logFrom, {"failed to restore kill switch from cached policy, will retry"},
                                   kConnectLimit);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
    auto status = lab_->agentStatus();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_FALSE(status->KillSwitchActive);
    EXPECT_NE(status->KillSwitchError, "");
    EXPECT_EQ(status->KillSwitchKeptRules, c.kept) << "the status says kept rules hold where none does, or the reverse";
    if (c.kept) {
      EXPECT_EQ(sendVerdict(lab_->agentNs()), EPERM) << "the kept rules do not hold";
    } else {
      expectTrafficLeaves("the computer is open, as the status must say");
    }

    ASSERT_TRUE(nft.refuse(false));
    ASSERT_NO_FATAL_FAILURE(waitSwitchRaised("once nft works again"));
    status = lab_->agentStatus();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->KillSwitchKeptRules);
    EXPECT_EQ(status->KillSwitchError, "");
  }
}

// `kelvoctl down` lowers an enforced switch on purpose. A raise that failed before (the
// cached policy's at start, the configuration's) must not come back on its retry once nft
// works again: the disconnected computer would have no network at all.
TEST_F(KillSwitchAgentNetns, ADisconnectAfterAFailedRaiseKeepsTheSwitchDown) {
  ASSERT_NO_FATAL_FAILURE(startEnforced());
  ASSERT_NO_FATAL_FAILURE(endAgent(SIGTERM));
  FailingNft nft;
  ASSERT_NO_FATAL_FAILURE(runUnder(*lab_, nft));
  ASSERT_TRUE(nft.refuse(true));
  // A slow control plane keeps the agent connecting when the user disconnects.
  lab_->devcp()->setDelay(2s);
  const size_t logFrom = lab_->agentLog().size();
  ASSERT_TRUE(lab_->startAgent());
  auto st = lab_->waitForLogLine(logFrom, {"failed to restore kill switch from cached policy, will retry"},
                                 kConnectLimit);
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  st = lab_->waitForLogLine(logFrom, {"runMain starting"}, kConnectLimit);
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  ASSERT_FALSE(firewallTableInAgent()) << "the stand-in let the raise through";

  // The run the disconnect stops must bring up no tunnel and raise nothing once nft works
  // again.
  auto down = lab_->runKelvoctl(KELVOCTL_PATH, {"down"}, kStopLimit);
  ASSERT_TRUE(down) << down.error().message();
  ASSERT_TRUE(down->success()) << down->out;
  ASSERT_TRUE(nft.refuse(false));
  lab_->devcp()->setDelay(0s);
  st = Lab::waitFor([&] { return !lab_->agentWg("listen-port"); }, kStopLimit, "the tunnel to be gone");
  EXPECT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  // Past the longest retry interval, with room to spare.
  st = Lab::waitFor([&] { return firewallTableInAgent(); }, 40s, "the switch to be raised again");
  EXPECT_FALSE(st) << "a retry raised the switch after the disconnect\n" << lab_->trail();
  auto status = lab_->agentStatus();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->KillSwitchActive);
  EXPECT_EQ(status->KillSwitchError, "");
  expectTrafficLeaves("the disconnected computer has no network");
}


// `kelvoctl down` while nft refuses to delete the switch's rules: the tunnel goes down as
// asked, the status and the log say that the switch's rules still hold and why, and once nft
// works again the lowering is made again until none is left.
TEST_F(KillSwitchAgentNetns, ALoweringThatLeavesRulesSaysSoAndIsMadeAgain) {
  FailingNft nft;
  ASSERT_NO_FATAL_FAILURE(runUnder(*lab_, nft));
  ASSERT_NO_FATAL_FAILURE(startEnforced());
  ASSERT_TRUE(nft.refuse(true));
  const size_t logFrom = lab_->agentLog().size();
  // The disconnect stands, and `down` says at once that the rules still hold.
  auto down = lab_->runKelvoctl(KELVOCTL_PATH, {"down"}, kStopLimit);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_FALSE(down->success()) << "a disconnect that left the computer blocked reported as done\n" << down->out
                                << down->err;
  EXPECT_EQ(down->out, "");
  EXPECT_NE(down->err.find("Tunnel disconnected. Kill switch not lowered, its rules still hold: rules still in force"),
            std::string::npos)
      << down->err;
  auto st = Lab::waitFor([&] { return !lab_->agentWg("listen-port"); }, kStopLimit, "the tunnel to be gone");
  EXPECT_TRUE(st) << st.error().message() << "\n" << lab_->trail();

  st = lab_->waitForLogLine(logFrom, {"kill switch lowering left its rules in force, will retry"}, 5s);
  EXPECT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  auto status = lab_->agentStatus();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_FALSE(status->KillSwitchActive);
  EXPECT_TRUE(status->KillSwitchKeptRules);
  EXPECT_NE(status->KillSwitchLowerError.find("rules still in force"), std::string::npos)
      << "kill_switch_lower_error: " << status->KillSwitchLowerError;
  auto card = lab_->runKelvoctl(KELVOCTL_PATH, {"status", "--plain"}, kStopLimit);
  ASSERT_TRUE(card) << card.error().message();
  EXPECT_NE(card->out.find("Kill switch not lowered, its rules still hold"), std::string::npos) << card->out;
  EXPECT_EQ(sendVerdict(lab_->agentNs()), EPERM) << "the rules said to hold let traffic out";

  ASSERT_TRUE(nft.refuse(false));
  // The first retries come after 5 s and 10 s.
  st = Lab::waitFor([&] { return !firewallTableInAgent(); }, 40s, "the lowering to be made again");
  EXPECT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  EXPECT_TRUE(lab_->waitForLogLine(logFrom, {"kill switch lowered on retry"}, 5s));
  status = lab_->agentStatus();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->KillSwitchKeptRules);
  EXPECT_EQ(status->KillSwitchLowerError, "");
  expectTrafficLeaves("the disconnected computer has no network");
}

// The rules the run that died left hold the computer while every raise of the new run fails:
// the allowances in them follow what the agent learns, here a gateway at a new address.
TEST_F(KillSwitchAgentNetns, KeptRulesFollowTheGatewaysWhileRaisesFail) {
  constexpr const char* kMovedGateway = "198.51.100.9";
  FailingNft nft;
  ASSERT_NO_FATAL_FAILURE(runUnder(*lab_, nft));
  ASSERT_NO_FATAL_FAILURE(startEnforced());
  ASSERT_NO_FATAL_FAILURE(endAgent(SIGKILL));
  ASSERT_TRUE(firewallTableInAgent());
  ASSERT_EQ(firewallTableText().find(kMovedGateway), std::string::npos);

  // Every raise carries the block rule and fails; a change of an allow rule does not.
  ASSERT_TRUE(nft.refuse(true, "Torvane-KillSwitch-BlockAll"));
  auto cfg = nlohmann::json::parse(lab_->configJSON(lab_->initialLayout()));
  cfg["policy_version"] = cfg["policy_version"].get<std::string>() + "-moved";
  cfg["device_policy"] = {{"kill_switch", "enforce_on"}};
  cfg["gateways"][0]["endpoint"] = fmt::format("{}:{}", kMovedGateway, Lab::kGateway1Port);
  lab_->devcp()->setConfigJSON(cfg.dump());
  const size_t logFrom = lab_->agentLog().size();
  ASSERT_TRUE(lab_->startAgent());
  auto st = lab_->waitForLogLine(logFrom, {"failed to restore kill switch from cached policy, will retry"},
                                 kConnectLimit);
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  st = Lab::waitFor([&] { return firewallTableText().find(kMovedGateway) != std::string::npos; }, kConnectLimit,
                    "the kept gateway rule to name the gateway's new address");
  EXPECT_TRUE(st) << st.error().message() << "\n" << firewallTableText() << "\n" << lab_->trail();
  auto status = lab_->agentStatus();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_FALSE(status->KillSwitchActive);
  EXPECT_TRUE(status->KillSwitchKeptRules);
  EXPECT_EQ(sendVerdict(lab_->agentNs()), EPERM) << "the kept rules no longer hold";
}

// A policy that turns the switch off while nft refuses to delete its rules lowers it through
// the same path as every lowering: the status and the log say the rules still hold, and the
// lowering is made again until none is left.
TEST_F(KillSwitchAgentNetns, APolicyThatTurnsTheSwitchOffLowersItLikeAnyLowering) {
  FailingNft nft;
  ASSERT_NO_FATAL_FAILURE(runUnder(*lab_, nft));
  ASSERT_NO_FATAL_FAILURE(startEnforced());
  ASSERT_TRUE(nft.refuse(true));
  auto cfg = nlohmann::json::parse(lab_->configJSON(lab_->initialLayout()));
  cfg["policy_version"] = cfg["policy_version"].get<std::string>() + "-ks-off";
  cfg["device_policy"] = {{"kill_switch", "enforce_off"}};
  lab_->devcp()->setConfigJSON(cfg.dump());
  const size_t logFrom = lab_->agentLog().size();
  auto refresh = lab_->runKelvoctl(KELVOCTL_PATH, {"refresh"}, kStopLimit);
  ASSERT_TRUE(refresh) << refresh.error().message();
  ASSERT_TRUE(refresh->success()) << refresh->out;
  auto st = lab_->waitForLogLine(logFrom, {"failed to disable kill switch"}, kConnectLimit);
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  EXPECT_TRUE(lab_->waitForLogLine(logFrom, {"kill switch lowering left its rules in force, will retry"}, 5s));
  auto status = lab_->agentStatus();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->EnforcedKillSwitch, "enforce_off");
  EXPECT_TRUE(status->KillSwitchKeptRules);
  EXPECT_NE(status->KillSwitchLowerError, "");

  ASSERT_TRUE(nft.refuse(false));
  st = Lab::waitFor([&] { return !firewallTableInAgent(); }, 40s, "the lowering to be made again");
  EXPECT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  // The status tells what the last change left, without waiting for one in progress: the
  // lowering has ended once the firewall has confirmed it.
  st = lab_->waitForStatus([](const ipc::StatusResult& s) { return !s.KillSwitchKeptRules && s.KillSwitchLowerError.empty(); },
                           10s, "the status to say the switch's rules are gone");
  EXPECT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  // The tunnel stays up: the policy changed only the switch.
  EXPECT_TRUE(Lab::waitFor([&] { return lab_->pingBehindOnce(500ms); }, 10s, "a ping through the tunnel"));
}

// A firewall slow to answer (each nft call for the switch's table takes 3 s) and refusing the
// lowering: the status answers at once all through the lowering and the retries that follow,
// and the retries leave the firewall at rest between them; once nft works again, the lowering
// is made again until none of the switch's rules is left.
TEST_F(KillSwitchAgentNetns, TheStatusAnswersWhileASlowFirewallRefusesTheLowering) {
  FailingNft nft;
  ASSERT_NO_FATAL_FAILURE(runUnder(*lab_, nft));
  ASSERT_NO_FATAL_FAILURE(startEnforced());
  ASSERT_TRUE(nft.refuse(true));
  ASSERT_TRUE(nft.slow(true, 3));
  const size_t logFrom = lab_->agentLog().size();
  std::thread down([&] { (void)lab_->runKelvoctl(KELVOCTL_PATH, {"down"}, kStopLimit); });
  // The first lowering and the retries after it, 5 s and 10 s after each attempt's end.
  const auto until = std::chrono::steady_clock::now() + 35s;
  int asked = 0;
  std::string unanswered;
  while (std::chrono::steady_clock::now() < until && unanswered.empty()) {
    const auto at = std::chrono::steady_clock::now();
    if (auto status = lab_->agentStatus(5s); !status) {
      unanswered = fmt::format("status {} unanswered: {}", asked, status.error().message());
    }
    ++asked;
    std::this_thread::sleep_until(at + 500ms);
  }
  down.join();
  EXPECT_EQ(unanswered, "") << lab_->trail();
  auto st = lab_->waitForLogLine(logFrom, {"retrying the kill switch's lowering"}, 5s);
  EXPECT_TRUE(st) << "no retry in the time watched\n" << lab_->trail();
  auto status = lab_->agentStatus();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->KillSwitchKeptRules);
  EXPECT_NE(status->KillSwitchLowerError, "");

  ASSERT_TRUE(nft.slow(false));
  ASSERT_TRUE(nft.refuse(false));
  st = Lab::waitFor([&] { return !firewallTableInAgent(); }, 45s, "the lowering to be made again");
  EXPECT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  expectTrafficLeaves("the disconnected computer has no network");
}

// The control plane moved while no agent ran: the rules the run that died left allow its old
// address. A start whose raise fails makes their control-plane rule anew for the address the
// host has now, so that the agent reaches its control plane and connects while the kept rules
// go on holding everything else.
TEST_F(KillSwitchAgentNetns, KeptRulesFollowAControlPlaneThatMovedWhileRaisesFail) {
  constexpr const char* kOldAddress = "192.0.2.99";
  const std::string cpRule = "Torvane-KillSwitch-AllowControlPlane";
  FailingNft nft;
  ASSERT_NO_FATAL_FAILURE(runUnder(*lab_, nft));
  ASSERT_NO_FATAL_FAILURE(startEnforced());
  ASSERT_NO_FATAL_FAILURE(endAgent(SIGKILL));
  ASSERT_TRUE(firewallTableInAgent());

  // What a run that died while the control plane was at another address would have left.
  auto listed = lab_->inAgent("nft", {"-a", "list", "chain", "inet", "torvane_firewall", "allow"});
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> handles;
  for (const auto& line : text::split(*listed, "\n")) {
    const auto mark = line.find("# handle ");
    if (line.find("\"" + cpRule + "\"") != std::string::npos && mark != std::string::npos) {
      handles.push_back(std::string(text::trimSpace(line.substr(mark + 9))));
    }
  }
  ASSERT_FALSE(handles.empty()) << *listed;
  for (const auto& h : handles) {
    auto del = lab_->inAgent("nft", {"delete", "rule", "inet", "torvane_firewall", "allow", "handle", h});
    ASSERT_TRUE(del) << del.error().message();
  }
  auto add = lab_->inAgent("nft", {"add", "rule", "inet", "torvane_firewall", "allow", "ip", "daddr", kOldAddress,
                                   "accept", "comment", "\"" + cpRule + "\""});
  ASSERT_TRUE(add) << add.error().message();
  auto cpRuleLine = [&] {
    for (const auto& line : text::split(firewallTableText(), "\n")) {
      if (line.find(cpRule) != std::string::npos) return std::string(line);
    }
    return std::string();
  };
  ASSERT_NE(cpRuleLine().find(kOldAddress), std::string::npos) << firewallTableText();

  // Every raise carries the block rule and fails; a change of an allow rule does not.
  ASSERT_TRUE(nft.refuse(true, "Torvane-KillSwitch-BlockAll"));
  const size_t logFrom = lab_->agentLog().size();
  ASSERT_TRUE(lab_->startAgent());
  auto st = lab_->waitForLogLine(logFrom, {"failed to restore kill switch from cached policy, will retry"},
                                 kConnectLimit);
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  st = Lab::waitFor([&] { return cpRuleLine().find(Lab::kControlPlaneAddr) != std::string::npos; }, kConnectLimit,
                    "the kept control plane rule to name the control plane's address");
  EXPECT_TRUE(st) << st.error().message() << "\n" << firewallTableText() << "\n" << lab_->trail();
  st = Lab::waitFor([&] { return lab_->pingBehindOnce(500ms); }, kConnectLimit,
                    "wardend to connect through its control plane and carry a ping", 200ms);
  EXPECT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  auto status = lab_->agentStatus();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_FALSE(status->KillSwitchActive);
  EXPECT_TRUE(status->KillSwitchKeptRules);
  EXPECT_EQ(sendVerdict(lab_->agentNs()), EPERM) << "the kept rules no longer hold";
}

// `kelvoctl down` while each nft call for the switch's table takes 5 s and the lowering is
// refused: the agent answers only once the lowering is known to have failed, after its three
// calls (a listing, the change, the confirming listing), longer than the pipe client's usual
// bound of an exchange, and the tool waits for that answer. In either output mode it is one error that says the tunnel is down
// and the switch's rules still hold, with nothing on standard output a script could take for
// success, and never a bare time-out.
TEST_F(KillSwitchAgentNetns, ADisconnectUnderASlowRefusingFirewallSaysWhatHappenedAndWhatHolds) {
  FailingNft nft;
  ASSERT_NO_FATAL_FAILURE(runUnder(*lab_, nft));
  ASSERT_NO_FATAL_FAILURE(startEnforced());
  ASSERT_TRUE(nft.refuse(true));
  ASSERT_TRUE(nft.slow(true, 5));
  // Past the tool's own wait: what it says is its answer, not the test's limit.
  const Duration toolLimit = ipc::kDisconnectTimeout + 30s;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"down"}, {"--json", "down"}}) {
    SCOPED_TRACE(text::join(args, " "));
    auto down = lab_->runKelvoctl(KELVOCTL_PATH, args, toolLimit);
    ASSERT_TRUE(down) << down.error().message();
    EXPECT_FALSE(down->success()) << "a disconnect that left the computer blocked reported as done";
    EXPECT_EQ(down->out, "") << "standard output holds an answer besides the error";
    EXPECT_EQ(down->err.find("i/o timeout"), std::string::npos) << down->err << lab_->trail();
    EXPECT_NE(down->err.find("Tunnel disconnected. Kill switch not lowered, its rules still hold: "), std::string::npos)
        << down->err << lab_->trail();
  }
  auto st = Lab::waitFor([&] { return !lab_->agentWg("listen-port"); }, kStopLimit, "the tunnel to be gone");
  EXPECT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  EXPECT_EQ(sendVerdict(lab_->agentNs()), EPERM) << "the rules said to hold let traffic out";
  ASSERT_TRUE(nft.slow(false));
  ASSERT_TRUE(nft.refuse(false));
}

// `kelvoctl down` while nft is slow (2 s a call) and refuses to delete the switch's rules: all
// through the lowering the status tells a state that held. It never says the switch is lowered
// with nothing kept while the switch's table is there, and once nft has answered it says in one
// step that the rules are kept.
TEST_F(KillSwitchAgentNetns, TheStatusNeverSaysLoweredWhileTheTableHolds) {
  FailingNft nft;
  ASSERT_NO_FATAL_FAILURE(runUnder(*lab_, nft));
  ASSERT_NO_FATAL_FAILURE(startEnforced());
  ASSERT_TRUE(nft.refuse(true));
  ASSERT_TRUE(nft.slow(true, 2));
  const size_t logFrom = lab_->agentLog().size();
  std::thread down([&] { (void)lab_->runKelvoctl(KELVOCTL_PATH, {"down"}, kStopLimit); });
  struct Joined {
    std::thread& t;
    ~Joined() { t.join(); }
  } joined{down};
  auto st = lab_->waitForLogLine(logFrom, {"disabling kill switch on user disconnect"}, kStopLimit);
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();

  // Read until the status shows the kept rules: the table can only go during this lowering,
  // so a table still listed after a read was there at the read.
  int reads = 0, readsBeforeKept = 0;
  std::string wrong;
  ipc::StatusResult last;
  st = Lab::waitFor(
      [&] {
        auto status = lab_->agentStatus(5s);
        if (!status) return false;
        ++reads;
        last = *status;
        if (!status->KillSwitchActive && !status->KillSwitchKeptRules && wrong.empty() && firewallTableInAgent()) {
          wrong = fmt::format("read {}: lowered with nothing kept while the table holds:\n{}", reads,
                              firewallTableText());
        }
        if (status->KillSwitchKeptRules) return true;
        ++readsBeforeKept;
        return false;
      },
      kStopLimit, "the status to say the switch's rules are kept", 100ms);
  EXPECT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  std::cout << fmt::format("[figures] {} status reads, {} of them during the lowering\n", reads, readsBeforeKept);
  EXPECT_EQ(wrong, "") << lab_->trail();
  // The lowering runs two nft calls of 2 s each: reads every 100 ms fall inside it.
  EXPECT_GE(readsBeforeKept, 5) << "too few reads during the lowering to tell";
  EXPECT_FALSE(last.KillSwitchActive);
  EXPECT_TRUE(firewallTableInAgent());
  EXPECT_EQ(sendVerdict(lab_->agentNs()), EPERM) << "the rules said to be kept let traffic out";
}

// A captive portal in the lab: the agent's hosts file sends the connectivity checks to a
// server on the control plane's address, which the raised switch lets through. It answers
// each probe with the answer set (302: a portal; 204: none), holding it while told to, within
// the probe's own time limit.
class CaptivePortal {
 public:
  static constexpr uint16_t kPort = 80;
  static std::string hosts() {
    return fmt::format("127.0.0.1 localhost\n{} cp.lab.test connectivitycheck.gstatic.com www.msftconnecttest.com\n",
                       Lab::kControlPlaneAddr);
  }
  Status start(const std::string& cpNs) {
    auto st = netns::inNamespace(cpNs, [&]() -> Status {
      fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!fd_.valid()) return fail(systemError("socket", errno));
      const int one = 1;
      (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kPort);
      ::inet_pton(AF_INET, Lab::kControlPlaneAddr, &sa.sin_addr);
      if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(systemError("bind", errno));
      if (::listen(fd_.get(), 8) != 0) return fail(systemError("listen", errno));
      return ok();
    });
    if (!st) return st;
    thread_ = std::thread([this] { serve(); });
    return ok();
  }
  ~CaptivePortal() {
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<int> status{302};
  std::atomic<bool> hold{false};
  std::atomic<int> requests{0};

 private:
  void serve() {
    while (!stop_) {
      Fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) {
        if (stop_ || errno == EINVAL || errno == EBADF) return;
        continue;
      }
      // A client that connects and sends nothing (or stops halfway) is given up after a
      // while: the server's thread is joined when the portal goes.
      const timeval limit{.tv_sec = 10, .tv_usec = 0};
      (void)::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string request;
      char buf[512];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16 * 1024) {
        const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      ++requests;
      // Bounded by the probe's own limit: a held answer past it is no longer read.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (hold && !stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      const std::string answer = status == 204 ? "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"
                                               : "HTTP/1.1 302 Found\r\nLocation: http://portal.lab.test/\r\n"
                                                 "Content-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(conn.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }
  Fd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The device policy also checks for captive portals. A check sees a portal while the user's
// disconnect is lowering the switch (nft slow, so the lowering takes seconds): the disconnect
// stands, and the check records no pause behind it, which a later check that finds the portal
// gone would undo by raising the switch. The switch stays lowered and traffic leaves.
TEST_F(KillSwitchAgentNetns, APortalSeenDuringADisconnectPausesNothing) {
  CaptivePortal portal;
  ASSERT_TRUE(portal.start(lab_->cpNs()));
  ASSERT_TRUE(lab_->topology().setHosts(lab_->agentNs(), CaptivePortal::hosts()));
  auto cfg = nlohmann::json::parse(lab_->configJSON(lab_->initialLayout()));
  cfg["policy_version"] = cfg["policy_version"].get<std::string>() + "-ks-portal";
  cfg["device_policy"] = {{"kill_switch", "enforce_on"}, {"captive_portal_detection", "enforce_on"}};
  lab_->devcp()->setConfigJSON(cfg.dump());
  FailingNft nft;
  ASSERT_NO_FATAL_FAILURE(runUnder(*lab_, nft));
  // No portal at first: the check of the first configuration finds none.
  portal.status = 204;
  ASSERT_NO_FATAL_FAILURE(startEnforced());
  auto st = Lab::waitFor([&] { return portal.requests.load() >= 1; }, kConnectLimit, "the first portal check");
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();

  // A portal appears; the policy applied anew checks again, and that check's probe waits for
  // the disconnect (within the check's limit: 10 s over its two probes).
  portal.status = 302;
  portal.hold = true;
  const int probed = portal.requests.load();
  auto refresh = lab_->runKelvoctl(KELVOCTL_PATH, {"refresh"}, kStopLimit);
  ASSERT_TRUE(refresh) << refresh.error().message();
  ASSERT_TRUE(refresh->success()) << refresh->out << refresh->err;
  st = Lab::waitFor([&] { return portal.requests.load() > probed; }, kConnectLimit, "the second portal check");
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();

  ASSERT_TRUE(nft.slow(true, 2));
  const size_t logFrom = lab_->agentLog().size();
  std::thread down([&] { (void)lab_->runKelvoctl(KELVOCTL_PATH, {"down"}, kStopLimit); });
  struct Joined {
    std::thread& t;
    ~Joined() { t.join(); }
  } joined{down};
  st = lab_->waitForLogLine(logFrom, {"disabling kill switch on user disconnect"}, kStopLimit);
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  // The portal answers while the lowering waits on nft.
  portal.hold = false;
  st = lab_->waitForLogLine(logFrom, {"captive portal detected"}, 10s);
  ASSERT_TRUE(st) << "the check did not see the portal during the disconnect (its probe timed out?)\n"
                  << st.error().message() << "\n" << lab_->trail();
  // Lowered once nft has confirmed it; a pause waiting behind the lowering comes right after.
  st = lab_->waitForStatus([](const ipc::StatusResult& s) { return !s.KillSwitchActive && !s.KillSwitchKeptRules; },
                           kStopLimit, "the disconnect to lower the switch");
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  ASSERT_TRUE(nft.slow(false));
  st = lab_->waitForLogLine(logFrom, {"temporarily disabling kill switch for captive portal"}, 3s);
  EXPECT_FALSE(st) << "the check paused the switch the disconnect had lowered: the portal's clearing would "
                      "raise it again\n"
                   << lab_->trail();
  EXPECT_FALSE(firewallTableInAgent());
  auto status = lab_->agentStatus();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->CaptivePortalDetected);
  EXPECT_FALSE(status->KillSwitchActive);
  EXPECT_FALSE(status->KillSwitchKeptRules);
  expectTrafficLeaves("the disconnected computer has no network");
}

}  // namespace
}  // namespace torvane
