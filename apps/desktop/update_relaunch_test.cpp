#include "apps/desktop/update_relaunch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"

namespace torvane::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TimePoint at(const char* rfc3339) { return *text::parseRFC3339(rfc3339); }

TEST(InstallMarker, Parse) {
  struct Case {
    std::string name;
    std::string json;
    std::string version;   // when it parses
    std::string errStart;  // when it does not
  };
  const std::vector<Case> cases = {
      {"plain", R"({"version":"1.5.0","completed_at":"2026-12-15T08:00:00Z"})", "1.5.0", ""},
      {"leading v and spaces", R"({"version":"  v1.5.0 ","completed_at":"2026-12-15T08:00:00Z"})", "1.5.0", ""},
      {"zone moved to UTC", R"({"version":"1.5.0","completed_at":"2026-12-15T09:00:00+01:00"})", "1.5.0", ""},
      {"not json", "version=1.5.0", "", "selfupdate: invalid install marker: "},
      {"wrong type", R"({"version":15,"completed_at":"2026-12-15T08:00:00Z"})", "", "selfupdate: invalid install marker: "},
      {"bad time", R"({"version":"1.5.0","completed_at":"yesterday"})", "", "selfupdate: invalid install marker: "},
      {"no time", R"({"version":"1.5.0"})", "", "selfupdate: install marker has no completion time"},
      {"zero time", R"({"version":"1.5.0","completed_at":"0001-01-01T00:00:00Z"})", "",
       "selfupdate: install marker has no completion time"},
  };
  for (const auto& c : cases) {
    auto m = ParseInstallMarker(c.json);
    if (c.errStart.empty()) {
      ASSERT_TRUE(m) << c.name << ": " << m.error().message();
      EXPECT_EQ(m->Version, c.version) << c.name;
      ASSERT_TRUE(m->CompletedAt) << c.name;
      EXPECT_EQ(*m->CompletedAt, at("2026-12-15T08:00:00Z")) << c.name;
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_THAT(m.error().message(), StartsWith(c.errStart)) << c.name;
    }
  }
}

TEST(InstallMarker, NoMarkerPathOnThisMachine) {
  auto m = ReadInstallMarker("");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "selfupdate: no install marker path on this platform");
}

TEST(InstallMarker, NeedsRelaunch) {
  const TimePoint start = at("2026-12-15T08:00:00Z");
  const TimePoint later = at("2026-12-15T08:05:00Z");
  struct Case {
    std::string name;
    std::string marker;
    std::optional<TimePoint> completed;
    std::string running;
    bool want;
  };
  const std::vector<Case> cases = {
      {"newer installed after start", "1.5.0", later, "1.4.2", true},
      {"older installed after start", "1.3.0", later, "1.4.2", true},
      {"same version", "1.4.2", later, "v1.4.2", false},
      {"build suffix only", "1.4.2+abc", later, "1.4.2", false},
      {"installed before start", "1.5.0", at("2026-12-15T07:59:59Z"), "1.4.2", false},
      {"installed at start", "1.5.0", start, "1.4.2", false},
      {"zero completion time", "1.5.0", std::nullopt, "1.4.2", false},
      {"running a development build", "1.5.0", later, "dev", false},
      {"marker without dotted core", "15", later, "1.4.2", false},
      {"pre-release below release", "1.5.0-rc.1", later, "1.5.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NeedsRelaunch(c.marker, c.completed, c.running, start), c.want) << c.name;
}

struct Counting {
  std::atomic<int> reads{0};
  std::atomic<int> arranges{0};
  std::atomic<int> quits{0};
};

TEST(Relaunch, ThisMachineStaysIdle) {
  Counting n;
  auto ops = updateRelaunch::platformOps();
  auto read = ops.readMarker;
  ops.readMarker = [&, read] {
    n.reads++;
    return read();
  };
  auto arrange = ops.arrange;
  ops.arrange = [&, arrange] {
    n.arranges++;
    return arrange();
  };
  ops.quit = [&] { n.quits++; };
  FakeClock clock;
  updateRelaunch w(clock.now(), "1.4.2", ops, clock);
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread watcher([&, c = ctx] { w.watch(c, kRelaunchWatchPeriod); });
  for (int i = 1; i <= 50; i++) {
    clock.blockUntilPending(1);
    clock.advance(kRelaunchWatchPeriod);
    ASSERT_TRUE(torvane::testing::eventually([&] { return n.reads.load() >= i; })) << "tick " << i;
  }
  // Quitting the program ends the task and stops its ticker.
  cancel();
  watcher.join();
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_EQ(n.arranges.load(), 0);
  EXPECT_EQ(n.quits.load(), 0);
  EXPECT_EQ(w.observe(), "");
}

TEST(Relaunch, Decisions) {
  const TimePoint start = at("2026-12-15T08:00:00Z");
  InstallMarker newer{"1.5.0", at("2026-12-15T08:05:00Z")};
  struct Case {
    std::string name;
    Status arrangeResult;
    std::string want;
    int quits;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"arranged", ok(), "arranged", 1, ""},
      {"failed", fail(Error("selfupdate: desktop relaunch is only supported on macOS")), "failed", 0,
       "selfupdate: desktop relaunch is only supported on macOS"},
  };
  for (const auto& c : cases) {
    Counting n;
    updateRelaunch::Ops ops;
    ops.readMarker = [&]() -> Result<InstallMarker> {
      n.reads++;
      return newer;
    };
    ops.arrange = [&] {
      n.arranges++;
      return c.arrangeResult;
    };
    ops.quit = [&] { n.quits++; };
    updateRelaunch w(start, "1.4.2", ops);
    EXPECT_EQ(w.observe(), c.want) << c.name;
    // Final: later observations neither read nor act again.
    EXPECT_EQ(w.observe(), c.want) << c.name;
    EXPECT_EQ(n.reads.load(), 1) << c.name;
    EXPECT_EQ(n.arranges.load(), 1) << c.name;
    EXPECT_EQ(n.quits.load(), c.quits) << c.name;
    EXPECT_EQ(w.failure(), c.failure) << c.name;
    EXPECT_EQ(w.toVersion(), "1.5.0") << c.name;
  }
}

}  // namespace
}  // namespace torvane::desktop
