#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <thread>

#include "internal/base/process.hpp"
#include "internal/platform/consoleuser.hpp"
#include "internal/platform/exectrust.hpp"
#include "internal/platform/unprivileged_testing.hpp"
#include "internal/state/accounts.hpp"
#include "internal/state/state.hpp"
#include "internal/state/state_testing.hpp"
#include "internal/state/statefile.hpp"

namespace torvane::state {
namespace {

class ReplaceTest : public testing::StateFixture {
 protected:
  // The waits between tries, as the clock was asked for them.
  std::vector<Duration>& waits = stateClock.waits;
  std::string tmpFile = tmp.file("state.json.tmp");
  std::string target = tmp.file("state.json");

  void SetUp() override {
    StateFixture::SetUp();
    ASSERT_TRUE(files::writeAtomic(tmpFile, "new"));
    ASSERT_TRUE(files::writeAtomic(target, "old"));
  }
};

TEST_F(ReplaceTest, SharingViolationIsRetriedSixTimes) {
  int calls = 0;
  ScopedOverride<std::error_code(const std::string&, const std::string&)> busy(
      renameHook, [&](const std::string&, const std::string&) {
        ++calls;
        return std::make_error_code(std::errc::device_or_resource_busy);
      });
  auto st = replaceStateFile(tmpFile, target, stateClock);
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(waits, (std::vector<Duration>{100ms, 200ms, 300ms, 400ms, 500ms, 600ms}));
  EXPECT_TRUE(st.error().message().starts_with("rename state after retries: rename ")) << st.error().message();
  EXPECT_EQ(read(tmpFile), "new") << "the temporary file stays";
  EXPECT_EQ(read(target), "old");
}

TEST_F(ReplaceTest, PassingFailureThenSuccess) {
  int calls = 0;
  ScopedOverride<std::error_code(const std::string&, const std::string&)> flaky(
      renameHook, [&](const std::string& from, const std::string& to) {
        if (++calls <= 2) return std::make_error_code(std::errc::permission_denied);
        std::error_code ec;
        std::filesystem::rename(from, to, ec);
        return ec;
      });
  ASSERT_TRUE(replaceStateFile(tmpFile, target, stateClock));
  EXPECT_EQ(waits, (std::vector<Duration>{100ms, 200ms}));
  EXPECT_EQ(read(target), "new");
  EXPECT_FALSE(files::exists(tmpFile));
}

TEST_F(ReplaceTest, OtherFailuresAreNotRetried) {
  ScopedOverride<std::error_code(const std::string&, const std::string&)> crossDevice(
      renameHook, [](const std::string&, const std::string&) { return std::make_error_code(std::errc::cross_device_link); });
  auto st = replaceStateFile(tmpFile, target, stateClock);
  ASSERT_FALSE(st);
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(st.error().message().starts_with("rename state: rename ")) << st.error().message();
}

// A writer killed at any moment leaves the old state or the new one, whole. The writer is this
// test program run again (a separate process) that persists in a loop until it is killed.
constexpr const char* kCrashDirEnv = "TORVANE_TEST_CRASH_DIR";

TEST(StateCrashWriter, PersistsUntilKilled) {
  const char* dir = std::getenv(kCrashDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs as the crash test's writer only";
  std::string base(dir);
  ScopedOverride<std::shared_ptr<platform::DataProtector>()> protector(
      dataProtectorHook, [&] { return platform::newMachineDataProtector(base + "/keys"); });
  SetLogger(log::Discard());
  std::string filler(64 * 1024, 'x');
  for (int i = 0; i < 1000000; ++i) {
    AgentState s;
    s.AgentID = "crash";
    s.PolicyVersion = std::to_string(i);
    s.OrgName = filler.substr(0, 1024 + static_cast<size_t>(i % 60) * 1024);
    ASSERT_TRUE(PersistState(base + "/state", s));
  }
}

TEST(StateCrashSafety, KilledWriterLeavesWholeFiles) {
  auto self = platform::executablePath();
  ASSERT_TRUE(self) << self.error().message();
  files::TempDir dir("torvane-crash");
  ScopedOverride<std::shared_ptr<platform::DataProtector>()> protector(
      dataProtectorHook, [&] { return platform::newMachineDataProtector(dir.file("keys")); });
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delayMs(5, 60);
  int lastVersion = -1, kills = 0;
  for (int round = 0; round < 30; ++round) {
    process::Child::SpawnOptions opts;
    opts.env = {std::string(kCrashDirEnv) + "=" + dir.path()};
    opts.logFile = dir.file("writer.log");
    auto child = process::Child::spawn(*self, {"--gtest_filter=StateCrashWriter.*"}, opts);
    ASSERT_TRUE(child) << child.error().message();
    if (round == 0) {
      // The first writer is let through its first write, so that later kills hit replacements.
      for (int i = 0; i < 3000 && !files::exists(dir.file("state/accounts.json")); ++i) {
        std::this_thread::sleep_for(10ms);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    // No grace: the writer is cut off wherever it is, as a power loss or a crash would.
    if (child->running()) {
      child->terminate(Duration::zero());
      ++kills;
    }
    child->wait(std::chrono::seconds(30));

    auto index = LoadAccountsIndex(dir.file("state"));
    ASSERT_TRUE(index) << "round " << round << ": " << index.error().message();
    auto s = LoadState(dir.file("state"));
    ASSERT_TRUE(s) << "round " << round << ": " << s.error().message();
    if (s->AgentID.empty()) continue;  // killed before its first write
    EXPECT_EQ(s->AgentID, "crash");
    EXPECT_EQ(index->ActiveID, "crash");
    int version = std::stoi(s->PolicyVersion);
    EXPECT_EQ(s->OrgName.size(), 1024 + static_cast<size_t>(version % 60) * 1024) << "round " << round;
    lastVersion = version;
  }
  EXPECT_GT(kills, 0);
  EXPECT_GE(lastVersion, 0) << "no writer ever completed a write";
}

// The state folder is root's: another user can read neither tokens nor the index. And for an
// ordinary user, whose mode bits matter, a marked index is still replaced by the writer.
TEST(StatePermissions, ClosedToOtherUsers) {
  if (!platform::systemConsoleUsers()->processIsPrivileged()) GTEST_SKIP() << "needs root to switch to another user";
  files::TempDir dir;
  ASSERT_TRUE(std::filesystem::exists(dir.path()));
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  ScopedOverride<std::shared_ptr<platform::DataProtector>()> protector(
      dataProtectorHook, [&] { return platform::newMachineDataProtector(dir.file("keys")); });
  AgentState s;
  s.AgentID = "root-account";
  s.AccessToken = "root-secret";
  ASSERT_TRUE(PersistState(dir.file("state"), s));
  auto r = platform::testing::rerunUnprivileged(
      "StateUnprivileged.*", {"TORVANE_TEST_STATE=" + dir.file("state"), "TORVANE_TEST_KEYS=" + dir.file("keys")});
  ASSERT_TRUE(r.ran) << r.output;
  EXPECT_TRUE(r.passed) << r.output;
  EXPECT_EQ(LoadState(dir.file("state"))->AccessToken, "root-secret");
}

TEST(StateUnprivileged, CannotReadRootsState) {
  if (!platform::testing::runningUnprivileged()) GTEST_SKIP() << "runs as the unprivileged user only";
  std::string stateDir = std::getenv("TORVANE_TEST_STATE");
  std::string keys = std::getenv("TORVANE_TEST_KEYS");
  ScopedOverride<std::shared_ptr<platform::DataProtector>()> protector(
      dataProtectorHook, [&] { return platform::newMachineDataProtector(keys); });
  auto s = LoadState(stateDir);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::is(s.error(), ErrPermission)) << s.error().message();
  auto direct = LoadStateForAccount(stateDir, "root-account");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(errors::is(direct.error(), ErrPermission)) << direct.error().message();
  AgentState mine;
  mine.AgentID = "intruder";
  EXPECT_FALSE(PersistState(stateDir, mine));
}

TEST(StateUnprivileged, WriterReplacesMarkedIndex) {
  if (!platform::testing::runningUnprivileged()) GTEST_SKIP() << "runs as the unprivileged user only";
  files::TempDir dir;
  ScopedOverride<std::shared_ptr<platform::DataProtector>()> protector(
      dataProtectorHook, [&] { return platform::newMachineDataProtector(dir.file("keys")); });
  AgentState s;
  s.AgentID = "mine";
  ASSERT_TRUE(PersistState(dir.file("state"), s));
  auto marker = platform::systemReadOnlyMarker();
  ASSERT_TRUE(marker->mark(dir.file("state/accounts.json")));
  s.OrgName = "changed";
  auto st = PersistState(dir.file("state"), s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(LoadState(dir.file("state"))->OrgName, "changed");
  EXPECT_FALSE(*marker->isMarked(dir.file("state/accounts.json")));
}

}  // namespace
}  // namespace torvane::state
