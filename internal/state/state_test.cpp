#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/platform/dataprotect_fake.hpp"
#include "internal/platform/readonly.hpp"
#include "internal/state/accounts.hpp"
#include "internal/state/state.hpp"
#include "internal/state/state_testing.hpp"

namespace torvane::state {
namespace {

using testing::at;

AgentState sampleState(std::string id) {
  AgentState s;
  s.AgentID = std::move(id);
  s.TenantID = "tenant-1";
  s.AccessToken = "secret-access-token";
  s.RefreshToken = "secret-refresh-token";
  s.WGPrivateKey = "cHJpdmF0ZS1rZXktYnl0ZXMtMzItYnl0ZXMtbG9uZyE=";
  s.WGPublicKey = "cHVibGljLWtleS1ieXRlcy0zMi1ieXRlcy1sb25nISE=";
  s.PolicyVersion = "42";
  s.OrgName = "Example Org";
  s.UserEmail = "user@example.com";
  return s;
}

class StateTest : public testing::StateFixture {
 protected:
  std::string stateFile(std::string_view id) { return accountDir(stateDir, id) + "/state.json"; }
};

TEST_F(StateTest, EmptyFolderLoadsEmptyAndWritesNothing) {
  auto s = LoadState(stateDir);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, AgentState{});
  EXPECT_FALSE(files::exists(stateDir));
  EXPECT_EQ(*LoadStateForAccount(stateDir, ""), AgentState{});
  EXPECT_EQ(*LoadStateForAccount(stateDir, "nobody"), AgentState{});
}

TEST_F(StateTest, FirstPersistCreatesIndexAndSealedState) {
  AgentState s = sampleState("agent-1");
  ASSERT_TRUE(PersistState(stateDir, s, stateClock));
  EXPECT_EQ(s.CreatedAt, "2026-10-12T22:01:39Z");
  EXPECT_EQ(s.UpdatedAt, "2026-10-12T22:01:39Z");

  EXPECT_EQ(read(stateDir + "/accounts.json"),
            "{\n"
            "  \"version\": 1,\n"
            "  \"active_id\": \"agent-1\",\n"
            "  \"accounts\": [\n"
            "    {\n"
            "      \"id\": \"agent-1\",\n"
            "      \"tenant_id\": \"tenant-1\",\n"
            "      \"org_name\": \"Example Org\",\n"
            "      \"user_email\": \"user@example.com\",\n"
            "      \"created_at\": \"2026-10-12T22:01:39Z\",\n"
            "      \"last_used\": \"2026-10-12T22:01:39Z\"\n"
            "    }\n"
            "  ]\n"
            "}");
  std::string sealed = read(stateFile("agent-1"));
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(sealed[0], '\x02');
  EXPECT_EQ(sealed.find("secret-access-token"), std::string::npos) << "token stored in the clear";

  now = at("2026-10-12T23:00:00Z");
  auto loaded = LoadState(stateDir);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, s);

  // Owner-only folders and files.
#ifndef _WIN32  // Windows has access lists instead (the kit's tests check its owner-only one)
  namespace fs = std::filesystem;
  for (const auto& p : {stateDir, accountDir(stateDir, "agent-1")}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
  for (const auto& p : {stateDir + "/accounts.json", stateFile("agent-1")}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << p;
  }
#endif
}

TEST_F(StateTest, JSONFormIsOrderedAndOmitsEmptyFields) {
  AgentState s;
  EXPECT_EQ(json::marshal(toJson(s)),
            R"({"agent_id":"","tenant_id":"","wg_private_key":"","wg_public_key":"","policy_version":""})");
  s = sampleState("a");
  s.Ephemeral = true;
  s.EnrollmentMethod = "token";
  s.DevicePolicy = CachedDevicePolicy{.TamperProtection = "enforce_on", .UninstallTokenHash = std::string(64, 'a')};
  s.ExitSelectionAuto = true;
  s.TunnelCIDR = "100.64.0.2/32";
  EXPECT_EQ(json::marshal(toJson(s)),
            R"({"agent_id":"a","tenant_id":"tenant-1","access_token":"secret-access-token",)"
            R"("refresh_token":"secret-refresh-token","wg_private_key":"cHJpdmF0ZS1rZXktYnl0ZXMtMzItYnl0ZXMtbG9uZyE=",)"
            R"("wg_public_key":"cHVibGljLWtleS1ieXRlcy0zMi1ieXRlcy1sb25nISE=","policy_version":"42",)"
            R"("tunnel_cidr":"100.64.0.2/32","ephemeral":true,"enrollment_method":"token","org_name":"Example Org",)"
            R"("user_email":"user@example.com","device_policy":{"tamper_protection":"enforce_on",)"
            R"("uninstall_token_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},)"
            R"("exit_selection_auto":true})");
  auto back = parseAgentState(json::marshal(toJson(s)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST_F(StateTest, ParsingIgnoresUnknownKeysAndRejectsWrongTypes) {
  auto s = parseAgentState(R"({"agent_id":"a","future_key":[1,2],"device_policy":null})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->AgentID, "a");
  EXPECT_FALSE(s->DevicePolicy);
  s = parseAgentState(R"({"device_policy":{}})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->DevicePolicy);
  EXPECT_EQ(parseAgentState(R"({"agent_id":5})").error().message(),
            "json: cannot unmarshal number into Go struct field AgentState.agent_id of type string");
  EXPECT_FALSE(parseAgentState(R"({"device_policy":"on"})"));
  EXPECT_FALSE(parseAgentState(R"({"device_policy":{"kill_switch":true}})"));
  EXPECT_FALSE(parseAgentState("[]"));
}

TEST_F(StateTest, StateWithoutAgentIDIsTheLegacyAccount) {
  AgentState s = sampleState("");
  ASSERT_TRUE(PersistState(stateDir, s));
  EXPECT_TRUE(files::exists(stateDir + "/accounts/legacy/state.json"));
  auto index = LoadAccountsIndex(stateDir);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->ActiveID, "legacy");
  ASSERT_EQ(index->Accounts.size(), 1u);
  EXPECT_EQ(index->Accounts[0].ID, "legacy");
}

TEST(AccountFolder, SanitisesEachCharacter) {
  struct Case {
    std::string id, want;
  };
  const std::vector<Case> cases = {
      {"", "legacy"},
      {"Agent-07_x", "Agent-07_x"},
      {"ab/c.d \xC3\xA9", "ab_c_d__"},        // é is one character
      {"\xF0\x9F\x94\x91key", "_key"},        // a four-byte character
      {"a\xFF\xFE" "b", "a__b"},              // each invalid byte counts once
      {"\xE2\x82", "__"},                     // a cut-off character
      {"../..", "_____"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeAccountID(c.id), c.want) << text::quote(c.id);
  EXPECT_EQ(accountDir("/s", "a/b"), "/s/accounts/a_b");
}

// Two identities that share a folder name would overwrite each other's tokens and keys.
TEST_F(StateTest, IdentitiesSharingAFolderAreRefused) {
  AgentState first = sampleState("org/a");
  ASSERT_TRUE(PersistState(stateDir, first));
  AgentState second = sampleState("org_a");
  second.AccessToken = "other-token";
  auto st = PersistState(stateDir, second);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::is(st.error(), ErrAccountFolderTaken));
  EXPECT_EQ(st.error().message(),
            R"(persist account "org_a": folder "org_a" already holds account "org/a")");
  EXPECT_EQ(LoadStateForAccount(stateDir, "org/a")->AccessToken, "secret-access-token");
  EXPECT_EQ(LoadAccountsIndex(stateDir)->Accounts.size(), 1u);
  EXPECT_FALSE(PersistStateForAccount(stateDir, "org_a", second));
  ASSERT_TRUE(PersistState(stateDir, first)) << "the owner keeps writing";
}

TEST_F(StateTest, PersistForAccountKeepsActive) {
  AgentState a = sampleState("a"), b = sampleState("b");
  ASSERT_TRUE(PersistState(stateDir, a));
  ASSERT_TRUE(PersistStateForAccount(stateDir, "b", b));
  EXPECT_EQ(LoadAccountsIndex(stateDir)->ActiveID, "a");
  EXPECT_EQ(LoadState(stateDir)->AgentID, "a");
  EXPECT_EQ(LoadStateForAccount(stateDir, "b")->AgentID, "b");
  EXPECT_EQ(PersistStateForAccount(stateDir, "", b).error().message(), "accountID is empty");
}

TEST_F(StateTest, PlainAndVersion1FilesAreReadAndRewrittenAsVersion2) {
  AgentState a = sampleState("plain");
  ASSERT_TRUE(PersistState(stateDir, a));
  ASSERT_TRUE(files::writeAtomic(stateFile("plain"), json::marshalIndent(toJson(a), "", "  ")));
  auto loaded = LoadState(stateDir);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, a);
  ASSERT_TRUE(PersistState(stateDir, *loaded));
  EXPECT_EQ(read(stateFile("plain"))[0], '\x02');
}

TEST_F(StateTest, DamagedFilesFailToLoadAndStay) {
  AgentState a = sampleState("a");
  ASSERT_TRUE(PersistState(stateDir, a));
  std::string good = read(stateFile("a"));
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  std::string flipped = good;
  flipped[flipped.size() - 5] = static_cast<char>(flipped[flipped.size() - 5] ^ 0x04);
  const std::vector<Case> cases = {
      {"flipped byte", flipped, "decrypt state: dpapi unprotect: protected data is damaged"},
#ifdef _WIN32  // DPAPI itself judges the blob, and a blob too short to be one is a damaged one
      {"two bytes", std::string("\x02x", 2), "decrypt state: dpapi unprotect: protected data is damaged"},
#else
      {"two bytes", std::string("\x02x", 2), "decrypt state: dpapi unprotect: protected data too short (1 bytes)"},
#endif
      {"lone version byte", std::string(1, '\x02'), "parse state: invalid character '\\x02' looking for beginning of value"},
      {"sixty bytes", std::string(1, '\x01') + std::string(59, ' '), ""},
      {"version 3", std::string(1, '\x03') + std::string(60, 'x'),
       "decrypt state: get keyring entropy: keyring entropy not used on Windows"},
      {"truncated JSON", "{\"agent_id\":", "parse state: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files::writeAtomic(stateFile("a"), c.content));
    auto s = LoadState(stateDir);
    ASSERT_FALSE(s) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    }
    EXPECT_TRUE(s.error().message().starts_with("parse state: ") || s.error().message().starts_with("decrypt state: "))
        << c.name << ": " << s.error().message();
    EXPECT_EQ(read(stateFile("a")), c.content) << c.name << ": nothing is deleted or rewritten";
  }
  ASSERT_TRUE(files::remove(stateFile("a")));
  ASSERT_TRUE(files::mkdirAll(stateFile("a"), 0700));
  EXPECT_TRUE(LoadState(stateDir).error().message().starts_with("read state: "));
}

TEST_F(StateTest, SealFailureKeepsOldState) {
  AgentState a = sampleState("a");
  ASSERT_TRUE(PersistState(stateDir, a));
  std::string before = read(stateFile("a"));
  ScopedOverride<std::shared_ptr<platform::DataProtector>()> failing(dataProtectorHook, [] {
    auto p = std::make_shared<platform::FakeDataProtector>();
    p->protectError = Error("no machine key");
    return p;
  });
  a.AccessToken = "new";
  EXPECT_EQ(PersistState(stateDir, a).error().message(), "encrypt state: dpapi protect: no machine key");
  EXPECT_EQ(read(stateFile("a")), before);
}

// Tamper protection marks files directly inside the state folder; the state writer's own
// writes clear the mark first, and the replaced file no longer carries it.
TEST_F(StateTest, WriterClearsReadOnlyMarkOfItsFiles) {
  AgentState a = sampleState("a");
  ASSERT_TRUE(PersistState(stateDir, a));
  auto marker = platform::systemReadOnlyMarker();
  std::string index = stateDir + "/accounts.json";
  ASSERT_TRUE(marker->mark(index));
  ASSERT_TRUE(marker->mark(stateFile("a")));
  ASSERT_TRUE(files::writeAtomic(stateDir + "/accounts.json.tmp", "left over"));
  ASSERT_TRUE(marker->mark(stateDir + "/accounts.json.tmp"));

  now = at("2026-10-13T08:00:00Z");
  ASSERT_TRUE(PersistState(stateDir, a, stateClock));
  EXPECT_FALSE(*marker->isMarked(index));
  EXPECT_FALSE(*marker->isMarked(stateFile("a")));
  EXPECT_EQ(LoadAccountsIndex(stateDir)->Accounts[0].LastUsed, "2026-10-13T08:00:00Z");
}

TEST_F(StateTest, TokenNearExpiry) {
  struct Case {
    const char* name;
    std::string expires, issued;
    bool near;
  };
  const std::vector<Case> cases = {
      {"no expiry", "", "", false},
      {"unparsable expiry", "tomorrow", "", false},
      {"29 of 60 minutes left", "2026-10-12T22:30:39Z", "2026-10-12T21:30:39Z", true},
      {"31 of 60 minutes left", "2026-10-12T22:32:39Z", "2026-10-12T21:32:39Z", false},
      {"9 minutes left, no issue time", "2026-10-12T22:10:39Z", "", true},
      {"11 minutes left, no issue time", "2026-10-12T22:12:39Z", "", false},
      {"issue time after expiry", "2026-10-12T22:12:39Z", "2026-10-12T23:00:00Z", false},
      {"expired", "2026-10-12T22:01:38Z", "", true},
  };
  for (const auto& c : cases) {
    AgentState s;
    s.AccessTokenExpiresAt = c.expires;
    s.AccessTokenIssuedAt = c.issued;
    auto [near, left] = IsAccessTokenNearExpiry(s, 0.5, stateClock);
    EXPECT_EQ(near, c.near) << c.name;
    if (c.name == std::string("expired")) {
      EXPECT_EQ(left, -std::chrono::seconds(1));
    }
    if (c.name == std::string("9 minutes left, no issue time")) {
      EXPECT_EQ(left, std::chrono::minutes(9));
    }
  }
  AgentState s;
  s.SetTokenExpiry("2026-10-12T23:01:39Z", stateClock);
  EXPECT_EQ(s.AccessTokenIssuedAt, "2026-10-12T22:01:39Z");
  s.SetTokenExpiry("");
  EXPECT_EQ(s.AccessTokenExpiresAt, "");
  EXPECT_EQ(s.AccessTokenIssuedAt, "");
}

TEST_F(StateTest, ConcurrentPersistsKeepEveryAccount) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        AgentState s = sampleState(fmt::format("agent-{}", t));
        (void)PersistState(stateDir, s);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto index = LoadAccountsIndex(stateDir);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Accounts.size(), 6u);
  for (int t = 0; t < 6; ++t) EXPECT_EQ(LoadStateForAccount(stateDir, fmt::format("agent-{}", t))->AgentID, fmt::format("agent-{}", t));
}

}  // namespace
}  // namespace torvane::state
