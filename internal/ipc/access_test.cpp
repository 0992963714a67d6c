#include "internal/ipc/access.hpp"

#include <gtest/gtest.h>

#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/consoleuser_fake.hpp"

namespace torvane::ipc {
namespace {


using torvane::testing::ScopedEnv;

TEST(PipeDecisionTest, FirstMatchingRowWins) {
  const std::string user = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;{})";
  const std::string restricted = "D:(A;;GA;;;SY)(A;;GA;;;BA)";
  const std::string au = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)";
  struct Case {
    std::string name;
    std::optional<std::string> sddlEnv, sidEnv, fallbackEnv;
    std::string consoleSID;
    bool lookupFailed;
    bool managed;
    pipeSecurityDecision want;
  };
  const std::vector<Case> cases = {
      {"SDDL override wins over a console user", "  D:(A;;GA;;;SY)  ", "1001", "1", "1000", false, true,
       {"D:(A;;GA;;;SY)", true, false, "using explicit IPC SDDL override", true}},
      {"blank SDDL counts as unset", " \t", "1001", {}, "1000", false, false,
       {"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;1001)", true, false, "using explicit IPC SID override", true}},
      {"console user", {}, {}, {}, "1000", false, false,
       {"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;1000)", true, false, "interactive user IPC enabled", false}},
      {"fallback refused in managed mode", {}, {}, "yes", "", true, true,
       {restricted, false, false, "Authenticated Users IPC fallback refused in managed mode: no active console session",
        false}},
      {"fallback read-only", {}, {}, " YES ", "", true, false,
       {au, true, true, "Authenticated Users fallback restricted to read-only IPC: no active console session", false}},
      {"fallback without a lookup error", {}, {}, "true", "", false, false,
       {au, true, true, "Authenticated Users fallback restricted to read-only IPC", false}},
      {"nobody", {}, {}, "on", "", true, false,
       {restricted, false, false,
        "interactive user IPC unavailable; pipe restricted to SYSTEM and Administrators: no active console session",
        false}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScopedEnv a(EnvIPCSDDL, k.sddlEnv), b(EnvIPCSID, k.sidEnv), c(EnvIPCAllowAuthenticatedUsers, k.fallbackEnv);
    std::optional<Error> err;
    if (k.lookupFailed) err = ErrNoActiveConsoleSession;
    auto d = decidePipeSecurityDescriptor(k.consoleSID, err, k.managed);
    EXPECT_EQ(d.SDDL, k.want.SDDL);
    EXPECT_EQ(d.UserIPCAvailable, k.want.UserIPCAvailable);
    EXPECT_EQ(d.ReadOnly, k.want.ReadOnly);
    EXPECT_EQ(d.Reason, k.want.Reason);
    EXPECT_EQ(d.UsedExplicitOverride, k.want.UsedExplicitOverride);
  }
  (void)user;
}

TEST(PipeDecisionTest, EnablingValues) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true}, {"true", true}, {"TRUE", true}, {" yes ", true}, {"Yes\n", true}, {std::nullopt, false},
      {"", false}, {"on", false},  {"y", false},     {"2", false},    {"yes please", false}};
  for (const auto& [value, want] : cases) {
    ScopedEnv e(EnvIPCAllowAuthenticatedUsers, value);
    EXPECT_EQ(envEnabled(EnvIPCAllowAuthenticatedUsers), want) << value.value_or("<unset>");
  }
}

TEST(PipeDecisionTest, ConsoleUserIsTheNumericUID) {
  auto users = std::make_shared<platform::FakeConsoleUsers>();
  ScopedOverride o(pipeConsoleUsersHook, [&]() -> std::shared_ptr<platform::ConsoleUsers> { return users; });
  auto none = ActiveInteractiveUserSID();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no active console session");
  users->active.emplace();
  users->active->uid = 1000;
  EXPECT_EQ(ActiveInteractiveUserSID().value_or(""), "1000");
}

TEST(PipeDecisionTest, AnnouncedWithOneLine) {
  struct Case {
    pipeSecurityDecision d;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"D:", true, true, "r", true}, "WARN agent: IPC security override active reason=r sddl=D:"},
      {{"D:", false, true, "r", false}, "WARN agent: user IPC disabled reason=r sddl=D:"},
      {{"D:", true, true, "r", false}, "WARN agent: IPC read-only mode active reason=r sddl=D:"},
      {{"D:", true, false, "r", false}, "INFO agent: IPC security initialized reason=r sddl=D:"},
  };
  for (const auto& k : cases) {
    auto w = std::make_shared<log::MemoryWriter>();
    log::Logger l(log::kDebug, w);
    announceDecision(l, k.d);
    ASSERT_EQ(w->lines().size(), 1u);
    EXPECT_NE(w->lines()[0].find(k.line), std::string::npos) << w->lines()[0];
  }
}

Caller peer(uint32_t uid, std::vector<uint32_t> groups = {}, std::optional<uint32_t> adminGid = 27) {
  platform::PeerCredentials p;
  p.uid = uid;
  p.gid = uid;
  p.groups = std::move(groups);
  return callerFor(p, adminGid);
}

TEST(PipeAccessListTest, AdmitsAsTheListSays) {
  struct Case {
    std::string sddl;
    Caller caller;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;1000)", peer(1000), true},
      {"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;1000)", peer(1001), false},
      {"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;1000)", peer(1001, {27}), true},
      {"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;1000)", peer(1001, {27}, std::nullopt), false},
      {"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;1000)", peer(0), true},
      {"D:(A;;GA;;;SY)", peer(1001, {27}), false},
      {"D:(A;;GA;;;BA)", peer(0), true},
      {"D:(A;;GA;;;S-1-5-18)(A;;GRGW;;;S-1-5-11)", peer(4040), true},
      {"D:(A;;GR;;;AU)", peer(4040), false},
      {"D:(A;;GR;;;AU)(A;;GW;;;4040)", peer(4040), true},
      {"D:(D;;GA;;;4040)(A;;GA;;;AU)", peer(4040), false},
      {"D:(D;;GA;;;4040)(A;;GA;;;AU)", peer(4041), true},
      {"D:(A;;0x12019f;;;WD)", peer(4040), true},
      {"D:", peer(0), false},
      {"O:SYG:SYD:PAI(A;;FA;;;SY)", peer(0), true},
      {"O:SY", peer(4040), true},  // no discretionary list: open to all, as on Windows
  };
  for (const auto& k : cases) {
    auto acl = PipeAccessList::parse(k.sddl);
    ASSERT_TRUE(acl) << k.sddl << ": " << acl.error().message();
    EXPECT_EQ(acl->admits(k.caller), k.admitted) << k.sddl << " uid " << k.caller.peer.uid;
  }
}

TEST(PipeAccessListTest, RefusesWhatItCannotEnforce) {
  for (std::string bad : {"D:(A;;GA;;;S-1-5-21-1-2-3-1001)", "D:(A;;GA;;SY)", "D:(X;;GA;;;SY)",
                          "D:(A;;ZZ;;;SY)", "D:(A;;GA;;;SY", "D:(A;;GA;;;SY)junk", "Q:x", "D:(A;;GA;;;nobody)"}) {
    auto acl = PipeAccessList::parse(bad);
    ASSERT_FALSE(acl) << bad;
    EXPECT_EQ(acl.error().message().rfind("invalid SDDL", 0), 0u) << acl.error().message();
  }
}

}  // namespace
}  // namespace torvane::ipc
