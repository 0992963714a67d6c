#include <gtest/gtest.h>

#include "internal/state/accounts.hpp"
#include "internal/state/state.hpp"
#include "internal/state/state_testing.hpp"

namespace torvane::state {
namespace {

using testing::at;

class AccountsTest : public testing::StateFixture {
 protected:
  void persist(std::string id, std::string_view when) {
    now = at(when);
    AgentState s;
    s.AgentID = std::move(id);
    s.OrgName = "Org " + s.AgentID;
    ASSERT_TRUE(PersistState(stateDir, s, stateClock));
  }
};

TEST_F(AccountsTest, UpsertKeepsOldValuesAndSortsNewEntries) {
  AccountsIndex index;
  index.UpsertAccount({.ID = "c"}, stateClock);
  index.UpsertAccount({.ID = "a", .OrgName = "Org A", .CreatedAt = "2026-01-01T00:00:00Z"}, stateClock);
  index.UpsertAccount({.ID = ""}, stateClock);
  ASSERT_EQ(index.Accounts.size(), 2u);
  EXPECT_EQ(index.Accounts[1].CreatedAt, "2026-10-12T22:01:39Z") << "created_at defaults to now";
  EXPECT_EQ(index.Accounts[1].LastUsed, "2026-10-12T22:01:39Z");

  index.UpsertAccount({.ID = "b"}, stateClock);
  std::vector<std::string> order;
  for (const auto& a : index.Accounts) order.push_back(a.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));

  index.UpsertAccount({.ID = "a", .UserEmail = "u@example.com", .LastUsed = "2026-11-01T00:00:00Z"}, stateClock);
  const AccountSummary* a = index.FindAccount("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->OrgName, "Org A");
  EXPECT_EQ(a->UserEmail, "u@example.com");
  EXPECT_EQ(a->CreatedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(a->LastUsed, "2026-11-01T00:00:00Z");
  EXPECT_EQ(index.Accounts[0].ID, "a") << "an update keeps the order";
  EXPECT_EQ(index.FindAccount("zz"), nullptr);

  index.ActiveID = "b";
  EXPECT_TRUE(index.RemoveAccountEntry("b"));
  EXPECT_EQ(index.ActiveID, "");
  EXPECT_FALSE(index.RemoveAccountEntry("b"));
  EXPECT_FALSE(index.RemoveAccountEntry(""));
}

TEST_F(AccountsTest, DeletingActivePromotesMostRecentlyUsed) {
  persist("ten", "2026-10-12T10:00:00Z");
  persist("eleven", "2026-10-12T11:00:00Z");
  persist("twelve", "2026-10-12T12:00:00Z");
  std::string folder = accountDir(stateDir, "twelve");
  ASSERT_TRUE(files::exists(folder));

  auto [active, st] = DeleteAccount(stateDir, "twelve");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(active, "eleven");
  EXPECT_FALSE(files::exists(folder));
  EXPECT_EQ(LoadState(stateDir)->AgentID, "eleven");

  auto [kept, st2] = DeleteAccount(stateDir, "ten");
  ASSERT_TRUE(st2);
  EXPECT_EQ(kept, "eleven") << "deleting an inactive account keeps the active one";

  auto [still, missing] = DeleteAccount(stateDir, "ten");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "account not found: ten");
  EXPECT_EQ(still, "eleven");

  auto [none, st3] = DeleteAccount(stateDir, "eleven");
  ASSERT_TRUE(st3);
  EXPECT_EQ(none, "");
  EXPECT_EQ(*LoadState(stateDir), AgentState{});
}

TEST_F(AccountsTest, PromotionTiesAndMissingLastUsed) {
  AccountsIndex index;
  index.Version = 1;
  index.ActiveID = "x";
  index.Accounts = {{.ID = "a"}, {.ID = "b", .LastUsed = "2026-01-01T00:00:00Z"},
                    {.ID = "c", .LastUsed = "2026-01-01T00:00:00Z"}, {.ID = "x", .LastUsed = "2027-01-01T00:00:00Z"}};
  ASSERT_TRUE(SaveAccountsIndex(stateDir, index));
  auto [active, st] = DeleteAccount(stateDir, "x");
  ASSERT_TRUE(st);
  EXPECT_EQ(active, "b");
}

TEST_F(AccountsTest, SetActiveAccount) {
  persist("a", "2026-10-12T10:00:00Z");
  persist("b", "2026-10-12T11:00:00Z");
  now = at("2026-10-12T12:00:00Z");
  ASSERT_TRUE(SetActiveAccount(stateDir, "a", stateClock));
  auto index = LoadAccountsIndex(stateDir);
  EXPECT_EQ(index->ActiveID, "a");
  EXPECT_EQ(index->FindAccount("a")->LastUsed, "2026-10-12T12:00:00Z");
  EXPECT_EQ(SetActiveAccount(stateDir, "zz").error().message(), "account not found: zz");
}

// An index that an earlier agent wrote, or one restored by hand, may list two identities that
// share a folder: "a/b" and "a_b" both map to a_b, which holds the state of one. Removing either
// never takes the other's state with it; the folder goes with the account whose state it
// holds, or with the last account that maps to it.
TEST_F(AccountsTest, RemovingOneOfTwoAccountsOfOneFolderKeepsTheOthersState) {
  struct Case {
    const char* name;
    const char* owner;  // whose state the folder holds
    const char* other;  // listed as well, its state long overwritten
    const char* removed;
    bool ownerNamed;    // the state names its account (a revoked one no longer does)
    bool folderStays;
  } cases[] = {
      {"removing the other keeps the owner's state", "a_b", "a/b", "a/b", true, true},
      {"the same the other way round", "a/b", "a_b", "a_b", true, true},
      {"removing the owner takes its tokens along", "a_b", "a/b", "a_b", true, false},
      {"a state that names no account stays", "a_b", "a/b", "a_b", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp.file("collision-" + std::to_string(n++));
    AgentState owned;
    owned.AgentID = c.ownerNamed ? c.owner : "";
    owned.AccessToken = std::string("token-of-") + c.owner;
    ASSERT_TRUE(PersistStateForAccount(dir, c.owner, owned, stateClock));
    auto index = LoadAccountsIndex(dir, stateClock);
    ASSERT_TRUE(index) << index.error().message();
    index->UpsertAccount({.ID = c.other}, stateClock);
    ASSERT_TRUE(SaveAccountsIndex(dir, *index, stateClock));
    const std::string folder = accountDir(dir, c.owner);
    ASSERT_EQ(folder, accountDir(dir, c.other));

    auto [active, st] = DeleteAccount(dir, c.removed, stateClock);
    ASSERT_TRUE(st) << st.error().message();
    const std::string kept = std::string(c.removed) == c.owner ? c.other : c.owner;
    ASSERT_EQ(LoadAccountsIndex(dir)->Accounts.size(), 1u);
    EXPECT_EQ(LoadAccountsIndex(dir)->Accounts[0].ID, kept);
    EXPECT_EQ(files::exists(folder), c.folderStays);
    if (kept == c.owner) {
      auto left = LoadStateForAccount(dir, kept);
      ASSERT_TRUE(left) << left.error().message();
      EXPECT_EQ(left->AccessToken, std::string("token-of-") + c.owner) << "the remaining account's state is gone";
    }

    auto [none, last] = DeleteAccount(dir, kept, stateClock);
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_FALSE(files::exists(folder)) << "the last account of the folder takes it along";
  }
}

TEST_F(AccountsTest, IndexFileForms) {
  ASSERT_TRUE(files::mkdirAll(stateDir, 0700));
  std::string path = stateDir + "/accounts.json";
  ASSERT_TRUE(files::writeAtomic(path, R"({"active_id":"a","accounts":[{"id":"a","extra":1}]})"));
  auto index = LoadAccountsIndex(stateDir);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->Version, 1) << "a missing version reads as 1";
  EXPECT_EQ(index->Accounts.size(), 1u);

  ASSERT_TRUE(files::writeAtomic(path, R"({"version":"one"})"));
  EXPECT_TRUE(LoadAccountsIndex(stateDir).error().message().starts_with("parse accounts index: json: cannot unmarshal"));
  ASSERT_TRUE(files::writeAtomic(path, "{"));
  EXPECT_EQ(LoadAccountsIndex(stateDir).error().message(), "parse accounts index: unexpected end of JSON input");

  AccountsIndex empty;
  empty.Version = 0;
  ASSERT_TRUE(SaveAccountsIndex(stateDir, empty));
  EXPECT_EQ(read(path), "{\n  \"version\": 1\n}");
}

TEST_F(AccountsTest, LegacyStateIsMovedIntoAccountsLayout) {
  ASSERT_TRUE(files::mkdirAll(stateDir, 0700));
  AgentState legacy;
  legacy.AgentID = "agent-legacy";
  legacy.TenantID = "t";
  legacy.OrgName = "Legacy Org";
  legacy.CreatedAt = "2025-01-01T00:00:00Z";
  auto sealed = encryptStatePlatform(json::marshalIndent(toJson(legacy), "", "  "), stateDir);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(files::writeAtomic(stateDir + "/state.json", *sealed));

  auto index = LoadAccountsIndex(stateDir, stateClock);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->ActiveID, "agent-legacy");
  ASSERT_EQ(index->Accounts.size(), 1u);
  EXPECT_EQ(index->Accounts[0],
            (AccountSummary{.ID = "agent-legacy", .TenantID = "t", .OrgName = "Legacy Org",
                            .CreatedAt = "2025-01-01T00:00:00Z", .LastUsed = "2026-10-12T22:01:39Z"}));
  EXPECT_EQ(read(accountDir(stateDir, "agent-legacy") + "/state.json"), *sealed) << "moved byte for byte";
  EXPECT_FALSE(files::exists(stateDir + "/state.json"));
  EXPECT_EQ(LoadState(stateDir)->OrgName, "Legacy Org");
}

// A legacy file that can never be read must not block every later index load: it is moved
// aside (never deleted) and logged.
TEST_F(AccountsTest, DamagedLegacyFileIsMovedAside) {
  ASSERT_TRUE(files::mkdirAll(stateDir, 0700));
  std::string legacy = stateDir + "/state.json";
  ASSERT_TRUE(files::writeAtomic(legacy, "{\"agent_id\": tru"));
  auto index = LoadAccountsIndex(stateDir);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_TRUE(index->Accounts.empty());
  EXPECT_FALSE(files::exists(legacy));
  EXPECT_EQ(read(legacy + ".corrupt"), "{\"agent_id\": tru");
  EXPECT_TRUE(logLines->contains("damaged legacy state file moved aside")) << logLines->text();
  EXPECT_TRUE(logLines->contains("parse legacy state:")) << logLines->text();

  // An envelope that no longer opens (another machine's key) goes the same way, beside the first.
  std::string foreign = std::string(1, '\x02') + "FAKE[elsewhere]{}";
  ASSERT_TRUE(files::writeAtomic(legacy, foreign));
  ASSERT_TRUE(LoadAccountsIndex(stateDir));
  EXPECT_EQ(read(legacy + ".2.corrupt"), foreign);
  EXPECT_TRUE(logLines->contains("decrypt legacy state:")) << logLines->text();

  AgentState s;
  s.AgentID = "fresh";
  ASSERT_TRUE(PersistState(stateDir, s)) << "sign-in works again";
}

TEST_F(AccountsTest, UnreadableLegacyFileStillFailsTheLoad) {
  ASSERT_TRUE(files::mkdirAll(stateDir + "/state.json", 0700));  // a folder where the file should be
  auto index = LoadAccountsIndex(stateDir);
  ASSERT_FALSE(index);
  EXPECT_TRUE(index.error().message().starts_with("migrate legacy state: read legacy state: "))
      << index.error().message();
}

}  // namespace
}  // namespace torvane::state
