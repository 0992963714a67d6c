// Device posture end to end: wardend connected in the namespace lab collects its own checks on
// this machine, and devcp's heartbeat answers carry the control plane's verdict on them. A
// warning shows on the status and on `kelvoctl posture` while the tunnel stays up; a block
// takes the tunnel down and keeps it down through automatic starts until the user connects;
// once devcp clears the verdict, the user's connect brings everything back. Root only;
// skips elsewhere.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "tests/lab/lab.hpp"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using lab::Lab;

constexpr int kHeartbeatSec = 2;
constexpr auto kConnectLimit = 60s;
// A few heartbeats; the first collection also waits for checks of up to 10 s each.
constexpr auto kEffectLimit = 30s;

// The agent's five checks, in the order it reports them.
const std::vector<std::string> kCheckTypes = {"disk_encryption", "firewall", "screen_lock", "os_version",
                                              "antivirus"};

class PostureNetns : public ::testing::Test {
 protected:
  void TearDown() override {
    if (lab_) lab_->keepLogsOfTheCase();
  }
  void SetUp() override {
    TORVANE_NETNS_REQUIRE();
    lab::Options o;
    o.wardendPath = WARDEND_PATH;
    o.heartbeatIntervalSec = kHeartbeatSec;
    auto built = Lab::build(o);
    ASSERT_TRUE(built) << built.error().message();
    lab_ = std::move(*built);
    ASSERT_TRUE(lab_->startAgent());
    ASSERT_NO_FATAL_FAILURE(waitForPing(true, "wardend to carry a ping to the host behind the gateway"));
  }

  devcp::Server& cp() { return *lab_->devcp(); }

  void waitForPing(bool answered, const std::string& what) {
    auto st = Lab::waitFor([&] { return lab_->pingBehindOnce(500ms) == answered; }, kConnectLimit, what, 200ms);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  }

  ipc::StatusResult waitForStatus(const std::function<bool(const ipc::StatusResult&)>& cond, const std::string& what) {
    ipc::StatusResult last;
    auto st = lab_->waitForStatus(cond, kEffectLimit, what, &last);
    EXPECT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
    return last;
  }

  void waitForLog(size_t from, const std::vector<std::string>& parts) {
    auto st = lab_->waitForLogLine(from, parts, kEffectLimit);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  }

  // kelvoctl against the agent, finding its socket from the program-data folder as a user
  // would; its exit code and standard output.
  std::pair<int, std::string> kelvoctl(const std::vector<std::string>& args) {
    auto r = lab_->runKelvoctl(KELVOCTL_PATH, args, 60s);
    EXPECT_TRUE(r) << text::join(args, " ") << ": " << (r ? "" : r.error().message());
    if (!r) return {-1, ""};
    return {r->exitCode, r->out + r->err};
  }

  std::unique_ptr<Lab> lab_;
};

TEST_F(PostureNetns, WarnThenBlockUntilTheUserConnectsThenClear) {
  // The agent's own measurement of this machine, reported before any verdict.
  const ipc::StatusResult measured = waitForStatus(
      [](const ipc::StatusResult& s) { return s.PostureChecks.size() == kCheckTypes.size(); },
      "the agent's first posture collection in its status");
  ASSERT_EQ(measured.PostureChecks.size(), kCheckTypes.size());
  for (size_t i = 0; i < kCheckTypes.size(); ++i) {
    const auto& c = measured.PostureChecks[i];
    EXPECT_EQ(c.Type, kCheckTypes[i]);
    EXPECT_FALSE(c.TimedOut) << c.Type << " did not finish within its limit";
    EXPECT_TRUE(c.Passed || !c.Details.empty()) << c.Type << " says nothing of what it found";
  }

  // A warning: one check the agent measures and one it does not know.
  cp().setPostureVerdict(devcp::PostureVerdict{false,
                                               "warn",
                                               {{"screen_lock", "Screen lock is off", "warning", "off"},
                                                {"usb_storage", "USB storage is allowed", "", "allowed"}},
                                               true});
  const ipc::StatusResult warned = waitForStatus(
      [](const ipc::StatusResult& s) { return s.AccessDenial && s.AccessDenial->Reason == "posture_warning"; },
      "a posture warning in the status");
  ASSERT_TRUE(warned.AccessDenial);
  EXPECT_FALSE(warned.AccessDenied);
  EXPECT_FALSE(warned.PostureCompliant);
  EXPECT_EQ(warned.PosturePolicyEnabled, std::optional<bool>(true));
  EXPECT_EQ(warned.AccessDenial->Title, "Device posture warning");
  EXPECT_EQ(warned.AccessDenial->Description, "2 of 5 security checks failed");
  ASSERT_EQ(warned.AccessDenial->FailedChecks.size(), 2u);
  EXPECT_EQ(warned.AccessDenial->FailedChecks[0].Details, "Screen lock is off");
  const auto& unknownCheck = warned.AccessDenial->FailedChecks[1];
  EXPECT_EQ(unknownCheck.Remediation, "Contact your IT administrator for assistance.");
  EXPECT_EQ(unknownCheck.Severity, "info");
  EXPECT_TRUE(lab_->pingBehindOnce(2s)) << "a warning leaves the tunnel alone\n" << lab_->trail();

  auto [code, card] = kelvoctl({"--plain", "posture"});
  EXPECT_EQ(code, 0) << card;
  EXPECT_NE(card.find("POSTURE"), std::string::npos) << card;
  EXPECT_NE(card.find("⚠ 2 of 5 security checks failed"), std::string::npos) << card;
  for (const auto& type : kCheckTypes) EXPECT_NE(card.find(type), std::string::npos) << type << "\n" << card;
  EXPECT_NE(card.find("verify"), std::string::npos) << "this machine's verify lines\n" << card;
  auto [jsonCode, report] = kelvoctl({"--json", "posture"});
  EXPECT_EQ(jsonCode, 0) << report;
  const auto j = nlohmann::json::parse(report, nullptr, false);
  ASSERT_TRUE(j.is_object()) << report;
  EXPECT_EQ(j.value("platform", ""), "linux");
  EXPECT_EQ(j["checks"].size(), kCheckTypes.size()) << report;

  // A block: the tunnel goes down and the status says why.
  size_t logFrom = lab_->agentLog().size();
  cp().setPostureVerdict(devcp::PostureVerdict{false, "block", {{"firewall", "Firewall off", "critical", "off"}}, true});
  ASSERT_NO_FATAL_FAILURE(waitForLog(logFrom, {"posture enforcement: disconnecting"}));
  const ipc::StatusResult blocked = waitForStatus(
      [](const ipc::StatusResult& s) { return s.AccessDenied && s.ConnectionState == "disconnected"; },
      "the block to show as a disconnected, denied status");
  ASSERT_TRUE(blocked.AccessDenial);
  EXPECT_EQ(blocked.AccessDenial->Reason, "posture_violation");
  EXPECT_EQ(blocked.AccessDenial->Title, "Access blocked");
  EXPECT_EQ(blocked.LastError, "posture_violation");
  EXPECT_EQ(blocked.GatewaysTotal, 0) << ipc::marshal(blocked);
  EXPECT_EQ(blocked.GatewayID, "") << ipc::marshal(blocked);
  EXPECT_TRUE(blocked.Peers.empty()) << ipc::marshal(blocked);
  ASSERT_NO_FATAL_FAILURE(waitForPing(false, "the tunnel to stop carrying pings after the block"));
  auto [statusCode, statusCard] = kelvoctl({"--plain", "status"});
  EXPECT_NE(statusCard.find("access denied"), std::string::npos) << statusCard;

  // An automatic start (a policy refresh restarts the engine) is refused while the block stands.
  logFrom = lab_->agentLog().size();
  {
    auto client = lab_->dialAgent();
    ASSERT_TRUE(client) << client.error().message();
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    CancelGuard guard(cancel);
    ASSERT_TRUE((*client)->RefreshPolicy(ctx));
  }
  ASSERT_NO_FATAL_FAILURE(waitForLog(logFrom, {"engine start blocked by posture enforcement"}));
  auto still = lab_->agentStatus();
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_EQ(still->ConnectionState, "disconnected");
  EXPECT_TRUE(still->AccessDenied);
  EXPECT_EQ(still->LastError, "posture_violation");
  EXPECT_FALSE(lab_->pingBehindOnce(500ms)) << "an automatic start brought the tunnel back";

  // The control plane clears the verdict; the user's connect restores the tunnel.
  cp().setPostureVerdict(devcp::PostureVerdict{});
  auto [upCode, up] = kelvoctl({"up"});
  EXPECT_EQ(upCode, 0) << up;
  ASSERT_NO_FATAL_FAILURE(waitForPing(true, "the tunnel to carry pings after the user's connect"));
  const ipc::StatusResult cleared = waitForStatus(
      [](const ipc::StatusResult& s) {
        return s.ConnectionState == "connected" && !s.AccessDenial && s.PostureCompliant;
      },
      "a connected status without a posture denial");
  EXPECT_FALSE(cleared.AccessDenied);
  EXPECT_EQ(cleared.LastError, "");
}

}  // namespace
}  // namespace torvane
