#include "apps/desktop/tray/tray_fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "apps/desktop/tray/shell_testing.hpp"
#include "internal/base/files.hpp"

namespace torvane::tray {
namespace {

using namespace std::chrono_literals;

// The real pipe server with a handler the test scripts, and the tray's shell over it.
class FetchTest : public ::testing::Test {
 protected:
  files::TempDir tmp{"tray-fetch"};
  testing::PipeAgent pipe{tmp.file("agent.sock")};
  ipc::FakeHandler* agent = pipe.handler.get();
  testing::SocketShell shellObj{pipe.socketPath};
  testing::SocketShell* shell = &shellObj;
  FakeClock clock;

  void SetUp() override { ASSERT_TRUE(pipe.started) << pipe.started.error().message(); }
  size_t count(const std::string& method) { return pipe.count(method); }
};

TEST_F(FetchTest, StatusFailureIsOfflineAndSkipsTheAccounts) {
  agent->errors.insert_or_assign("GetStatus", Error("boom"));
  agent->loginStatus.Authorized = true;
  trayStatusFetcher f(clock);
  auto [snap, st] = f.fetchSnapshot(*shell);
  EXPECT_EQ(snap.Visual, "offline");
  EXPECT_EQ(count("LoginStatus"), 1u) << "sign-in is asked even so";
  EXPECT_EQ(count("ListAccounts"), 0u);
}

// A shell whose every call to the agent fails as given, the way the program's call routine
// reports it.
class FailingShell : public Shell {
 public:
  explicit FailingShell(Error err) : err_(std::move(err)) {}
  Status callAgent(Duration, const PipeOp&) override { return fail(err_); }
  void ShowWindowPath(const std::string&) override {}
  void Quit() override {}
  Status CopyText(const std::string&) override { return {}; }
  Status OpenURL(const std::string&) override { return {}; }
  Status OpenConsole() override { return {}; }

 private:
  Error err_;
};

// Without a status the tray says why, as the window does: a user the agent turns away is not
// told that it is not running.
TEST(FetchUnreachable, SaysWhyAsTheWindowDoes) {
  const Error refused("the Torvane agent accepts connections only from ...: ask an administrator",
                      Error("EOF", ipcclient::ErrRefused));
  const Error down = wrap("dial pipe", Error("connect /run/torvane/agent.sock: No such file or directory"));
  const Error hung("the Torvane service did not answer in time", ipcclient::ErrClientClosed);
  struct Case {
    Error err;
    std::string title, detail, click;
  };
  const std::vector<Case> cases = {
      {refused, "No access to the service", "Open Torvane to see who may use the service", "No access to the service"},
      {down, "Daemon unreachable", "wardend is not running or IPC failed", "Agent service unreachable"},
      {hung, "Daemon unreachable", "wardend is not running or IPC failed", "Agent service unreachable"},
  };
  for (const auto& c : cases) {
    FailingShell shell(c.err);
    FakeClock clock;
    trayStatusFetcher f(clock);
    auto [snap, st] = f.fetchSnapshot(shell);
    EXPECT_EQ(snap.Visual, "offline") << c.title;
    EXPECT_FALSE(snap.DaemonReachable) << c.title;
    EXPECT_EQ(snap.StatusTitle, c.title);
    EXPECT_EQ(snap.StatusDetail, c.detail) << c.title;
    EXPECT_EQ(snap.Tooltip, "Torvane · " + c.title);
    EXPECT_EQ(decideTrayClick(true, snap).message, c.click) << c.title;
  }
}

TEST_F(FetchTest, ConnectedTunnelCountsAsSignedInWithTheCachedAccount) {
  agent->status.ConnectionState = "connected";
  agent->accounts.ActiveID = "b";
  ipc::AccountSummary a, b;
  a.ID = "a";
  a.UserEmail = "a@example.com";
  a.Active = true;
  b.ID = "b";
  b.UserEmail = "b@example.com";
  b.OrgName = "Bee";
  agent->accounts.Accounts = {a, b};
  agent->errors.insert_or_assign("LoginStatus", Error("login down"));
  trayStatusFetcher f(clock);
  auto [snap, st] = f.fetchSnapshot(*shell);
  EXPECT_TRUE(snap.Authorized);
  EXPECT_EQ(snap.Visual, "connected");
  EXPECT_TRUE(snap.StatusDetail.starts_with("b@example.com · Bee")) << snap.StatusDetail;
}

TEST_F(FetchTest, AccountsListIsReadAtMostEvery15sWhileSignInNamesTheAccount) {
  agent->status.ConnectionState = "disconnected";
  agent->loginStatus.Authorized = true;
  agent->loginStatus.Email = "ann@example.com";
  ipc::AccountSummary a;
  a.ID = "a";
  a.UserEmail = "other@example.com";
  a.OrgName = "Org A";
  agent->accounts.Accounts = {a};
  trayStatusFetcher f(clock);
  auto [first, st1] = f.fetchSnapshot(*shell);
  EXPECT_EQ(count("ListAccounts"), 1u);
  EXPECT_TRUE(first.StatusDetail.starts_with("ann@example.com · Org A")) << "empty organisation filled from the cache";
  clock.advance(14s);
  (void)f.fetchSnapshot(*shell);
  EXPECT_EQ(count("ListAccounts"), 1u) << "still fresh";
  clock.advance(1s);
  (void)f.fetchSnapshot(*shell);
  EXPECT_EQ(count("ListAccounts"), 2u);

  agent->loginStatus.Email = "";
  (void)f.fetchSnapshot(*shell);
  (void)f.fetchSnapshot(*shell);
  EXPECT_EQ(count("ListAccounts"), 4u) << "without an account from sign-in, every poll reads the list";
}

}  // namespace
}  // namespace torvane::tray
