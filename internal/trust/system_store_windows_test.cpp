#include "internal/trust/system_store.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "internal/base/hooks.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/trust/certstore_windows.hpp"
#include "internal/trust/wintestcerts_windows.hpp"

namespace torvane::trust {
namespace {

using wincertstore::DER;
using wincertstore::Location;

const std::string kOne(testing::kRootOnePEM);

// Stands in for the machine's stores: records each call and fails the ones a case names.
struct FakeStores {
  std::vector<std::string> calls;
  std::optional<Error> addFails, deleteFails, containsFails;
  bool present = false;

  std::string call(std::string_view op, Location loc, const std::string& store, DER der) {
    std::string c = fmt::format("{} {}\\{}", op, wincertstore::String(loc), store);
    EXPECT_EQ(der.size(), certificateDER(kOne)->size()) << c;
    calls.push_back(c);
    return c;
  }
  ScopedOverride<Status(Location, const std::string&, DER)> add{
      wincertstore::addHook, [this](Location l, const std::string& s, DER d) -> Status {
        call("add", l, s, d);
        if (addFails) return fail(*addFails);
        return ok();
      }};
  ScopedOverride<Result<bool>(Location, const std::string&, DER)> del{
      wincertstore::deleteHook, [this](Location l, const std::string& s, DER d) -> Result<bool> {
        call("delete", l, s, d);
        if (deleteFails) return fail(*deleteFails);
        return true;
      }};
  ScopedOverride<Result<bool>(Location, const std::string&, DER)> has{
      wincertstore::containsHook, [this](Location l, const std::string& s, DER d) -> Result<bool> {
        call("contains", l, s, d);
        if (containsFails) return fail(*containsFails);
        return present;
      }};
};

TEST(WindowsSystemStore, WritesTheMachineRootAndDropsTheServiceAccountsCopy) {
  FakeStores fake;
  SystemStore store;
  ASSERT_TRUE(store.Install(kOne, ""));
  ASSERT_TRUE(store.Remove(kOne, ""));
  fake.present = true;
  auto has = store.Verify(kOne, "");
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  const std::vector<std::string> want = {"add LocalMachine\\Root", "delete CurrentUser\\Root",
                                         "delete LocalMachine\\Root", "delete CurrentUser\\Root",
                                         "contains LocalMachine\\Root"};
  EXPECT_EQ(fake.calls, want);
}

TEST(WindowsSystemStore, FailuresCarryWhatWasBeingDone) {
  const Error denied("open LocalMachine\\Root certificate store: access denied");
  struct Case {
    std::string what;
    std::function<void(FakeStores&)> breakIt;
    std::function<Status(SystemStore&)> op;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"install", [&](FakeStores& f) { f.addFails = denied; }, [](SystemStore& s) { return s.Install(kOne, ""); },
       "install Windows tenant trust root: open LocalMachine\\Root certificate store: access denied"},
      {"the user copy's removal is not the install's",
       [&](FakeStores& f) { f.deleteFails = denied; }, [](SystemStore& s) { return s.Install(kOne, ""); }, ""},
      {"remove", [&](FakeStores& f) { f.deleteFails = denied; }, [](SystemStore& s) { return s.Remove(kOne, ""); },
       "remove Windows tenant trust root: open LocalMachine\\Root certificate store: access denied"},
      {"verify", [&](FakeStores& f) { f.containsFails = denied; },
       [](SystemStore& s) -> Status {
         auto r = s.Verify(kOne, "");
         if (!r) return fail(r.error());
         return ok();
       },
       "inspect Windows tenant trust root: open LocalMachine\\Root certificate store: access denied"},
      {"not one certificate", [](FakeStores&) {},
       [](SystemStore& s) { return s.Install(kOne + kOne, ""); }, "invalid tenant trust certificate"},
  };
  for (const auto& c : cases) {
    FakeStores fake;
    c.breakIt(fake);
    SystemStore store;
    auto st = c.op(store);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().message(), c.want) << c.what;
    }
  }
}

// The machine's Root store for real, only in Wine's prefix, which keeps it in the prefix's own
// registry: on Windows the test would trust a test root machine-wide.
TEST(WindowsSystemStoreUnderWine, InstallVerifyRemoveInTheMachineRoot) {
  if (!win32::runningUnderWine()) GTEST_SKIP() << "changes the machine's Root store: only under Wine's own prefix";
  SystemStore store;
  // A run that died midway may have left the root in this prefix.
  ASSERT_TRUE(store.Remove(kOne, ""));
  auto has = store.Verify(kOne, "");
  ASSERT_TRUE(has) << has.error().message();
  ASSERT_FALSE(*has) << "removed";
  auto st = store.Install(kOne, "");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(*store.Verify(kOne, ""));
  ASSERT_TRUE(store.Install(kOne, "")) << "installing twice replaces";
  ASSERT_TRUE(store.Remove(kOne, ""));
  EXPECT_FALSE(*store.Verify(kOne, ""));
  EXPECT_TRUE(store.Remove(kOne, "")) << "an absent root is no error";
}

}  // namespace
}  // namespace torvane::trust
