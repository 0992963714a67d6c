#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"
#include "internal/entra/entra.hpp"
#include "internal/platform/consoleuser.hpp"

namespace torvane::entra {
namespace {

constexpr std::string_view kClientID = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

// A typical `dsregcmd /status` print-out, abridged.
constexpr std::string_view kHybridOutput = R"(
+----------------------------------------------------------------------+
| Device State                                                         |
+----------------------------------------------------------------------+

             AzureAdJoined : YES
          EnterpriseJoined : NO
              DomainJoined : YES
                DomainName : CONTOSO
           Virtual Desktop : NOT SET
               Device Name : pc-01.contoso.local

+----------------------------------------------------------------------+
| Device Details                                                       |
+----------------------------------------------------------------------+

                  DeviceId : 7a8b9c0d-1e2f-3a4b-5c6d-7e8f9a0b1c2d
                Thumbprint : 0123456789ABCDEF
                TenantName : Contoso: Research & Development
                  TenantId : 72f988bf-86f1-41af-91ab-2d7cd011db47
)";

TEST(Dsregcmd, ParsesOutputs) {
  struct Case {
    const char* name;
    std::string output;
    JoinStatus want;
  };
  const std::vector<Case> cases = {
      {"hybrid joined", std::string(kHybridOutput),
       {true, true, "72f988bf-86f1-41af-91ab-2d7cd011db47", "7a8b9c0d-1e2f-3a4b-5c6d-7e8f9a0b1c2d",
        "Contoso: Research & Development"}},
      {"not joined, domain only", "AzureAdJoined : NO\nDomainJoined : YES\n", {}},
      {"joined in lower case", "  AzureAdJoined : yes\r\n  DomainJoined : NO\r\n", {true, false, "", "", ""}},
      {"domain line before the Entra line", "DomainJoined : YES\nAzureAdJoined : YES\n", {true, false, "", "", ""}},
      {"no colon spacing", "AzureAdJoined: YES\nTenantId: x\n", {}},
      {"empty values", "AzureAdJoined :\nTenantId :   \n", {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    auto [got, err] = parseDsregcmdOutput(c.output);
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Dsregcmd, OverlongLineStopsReading) {
  std::string output = "AzureAdJoined : YES\nTenantName : " + std::string(70000, 'x') + "\nTenantId : t\n";
  auto [got, err] = parseDsregcmdOutput(output);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "bufio.Scanner: token too long");
  EXPECT_TRUE(got.IsEntraJoined) << "what came before is kept";
  EXPECT_EQ(got.TenantID, "");
}

TEST(Dsregcmd, ExtractValue) {
  EXPECT_EQ(extractValue("TenantName : a: b : c "), "a: b : c");
  EXPECT_EQ(extractValue("no colon here"), "");
  EXPECT_EQ(extractValue("Key :"), "");
}

TEST(ClientID, OnlyPlainUUIDs) {
  for (std::string_view ok : {"0a1b2c3d-4e5f-6789-abcd-ef0123456789", "0A1B2C3D-4E5F-6789-ABCD-EF0123456789"}) {
    EXPECT_TRUE(validClientID(ok)) << ok;
  }
  for (std::string_view bad : {"", "{0a1b2c3d-4e5f-6789-abcd-ef0123456789}", " 0a1b2c3d-4e5f-6789-abcd-ef0123456789",
                               "0a1b2c3d-4e5f-6789-abcd-ef0123456789\n", "0a1b2c3d-4e5f-6789-abcdef0123456789",
                               "0a1b2c3d-4e5f-6789-abcd-ef012345678g", "0a1b2c3d-4e5f-6789-abcd-ef0123456789'; calc"}) {
    EXPECT_FALSE(validClientID(bad)) << text::quote(bad);
  }
}

// Fake system tools and helper programs as small shell scripts in a scratch tree.
class EntraTest : public ::testing::Test {
 protected:
  files::TempDir dir;
  std::string systemRoot = dir.file("root");
  std::string programFiles = dir.file("Program Files");
  std::string binDir = dir.file("bin");
  std::vector<std::string> stderrLines;
  TimePoint now = *text::parseRFC3339("2026-10-12T22:00:00Z");

  ScopedOverride<std::string()> sr{systemRootHook, [this] { return systemRoot; }};
  ScopedOverride<std::string()> pf{programFilesHook, [this] { return programFiles; }};
  ScopedOverride<Result<std::string>()> self{executablePathHook,
                                             [this]() -> Result<std::string> { return binDir + "/wardend"; }};
  ScopedOverride<void(std::string_view)> err{stderrHook, [this](std::string_view s) { stderrLines.emplace_back(s); }};
  FakeClock clock{now};

  void SetUp() override {
    for (const auto& d : {systemRoot + "/usr/bin", programFiles + "/Torvane", binDir}) {
      ASSERT_TRUE(files::mkdirAll(d, 0755));
    }
  }
  void script(const std::string& path, const std::string& body, unsigned mode = 0755) {
    ASSERT_TRUE(files::writeAtomic(path, "#!/bin/sh\n" + body, {.mode = static_cast<mode_t>(mode)}));
  }
  // Helper programs are only run when they are root's.
  static bool canOwnHelpers() { return platform::systemConsoleUsers()->processIsPrivileged(); }
  std::string helperAt(const std::string& folder) { return folder + "/torvane-entra-helper"; }
  void helper(const std::string& body, unsigned mode = 0755) {
    script(helperAt(binDir), "echo \"$@\" > '" + dir.file("helper.args") + "'\n" + body, mode);
  }
  void powershell(const std::string& body) {
    script(systemRoot + "/usr/bin/pwsh", "printf '%s\\n' \"$@\" > '" + dir.file("pwsh.args") + "'\n" + body);
  }
  Result<TokenResult> acquire(std::string clientID = std::string(kClientID)) {
    return NewTokenAcquirer(std::move(clientID), clock).AcquireToken(Context::background());
  }
};

TEST_F(EntraTest, DetectJoinStatus) {
  auto missing = DetectJoinStatus();
  ASSERT_TRUE(missing) << "no dsregcmd on this machine means not joined";
  EXPECT_EQ(*missing, JoinStatus{});

  script(systemRoot + "/usr/bin/dsregcmd", "[ \"$1\" = /status ] || exit 3\ncat <<'EOF'\n" + std::string(kHybridOutput) + "EOF\n");
  auto joined = DetectJoinStatus();
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_TRUE(joined->IsHybridJoined);
  EXPECT_EQ(joined->TenantID, "72f988bf-86f1-41af-91ab-2d7cd011db47");

  script(systemRoot + "/usr/bin/dsregcmd", "echo broken >&2\nexit 1\n");
  EXPECT_EQ(DetectJoinStatus().error().message(), "dsregcmd failed: exit status 1");
}

TEST_F(EntraTest, HungDsregcmdIsEndedAfterThirtySeconds) {
  FakeClock fake;
  // Ends by itself well after the test's own limits, so that a missing time limit fails the
  // test instead of hanging it.
  script(systemRoot + "/usr/bin/dsregcmd", "exec sleep 20\n");
  std::optional<Result<JoinStatus>> got;
  std::thread detect([&] { got = DetectJoinStatus(fake); });
  bool armed = false;
  for (int i = 0; i < 500 && !armed; ++i) {
    armed = fake.pending() == 1;
    if (!armed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(armed) << "dsregcmd runs without a time limit";
  EXPECT_EQ(kDsregcmdTimeout, std::chrono::seconds(30));
  fake.advance(kDsregcmdTimeout);
  detect.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().message(), "dsregcmd failed: context deadline exceeded");
}

TEST_F(EntraTest, HelperLookup) {
  EXPECT_EQ(findHelperPath(), "");
  // Ordinary users may write to the program-data folder: a helper there is never used.
  ASSERT_TRUE(files::mkdirAll(dir.file("ProgramData/Torvane"), 0755));
  script(dir.file("ProgramData/Torvane/torvane-entra-helper"), "exit 0\n");
  EXPECT_EQ(findHelperPath(), "");
  script(helperAt(programFiles + "/Torvane"), "exit 0\n");
  EXPECT_EQ(findHelperPath(), helperAt(programFiles + "/Torvane"));
  script(helperAt(binDir), "exit 0\n");
  EXPECT_EQ(findHelperPath(), helperAt(binDir)) << "the program's own folder comes first";
  EXPECT_EQ(NewTokenAcquirer("x").HelperPath, helperAt(binDir));
}

TEST_F(EntraTest, ClientIDIsCheckedBeforeAnythingRuns) {
  helper("echo '{\"access_token\":\"t\",\"expires_in\":60}'\n");
  EXPECT_EQ(acquire("").error().message(), "client ID is required");
  EXPECT_EQ(acquire("{" + std::string(kClientID) + "}").error().message(), "invalid client ID format: must be a UUID");
  EXPECT_FALSE(files::exists(dir.file("helper.args")));
}

TEST_F(EntraTest, HelperAnswers) {
  if (!canOwnHelpers()) GTEST_SKIP() << "needs root to own the helper program";
  struct Case {
    const char* name;
    std::string body;
    std::string token;  // empty: the helper fails and PowerShell answers
    Duration lifetime{};
    std::string stderrLine;
  };
  const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1c2VyIn0.c2lnbmF0dXJlLXNpZ25hdHVyZQ";
  const std::vector<Case> cases = {
      {"token answer", "echo '{\"access_token\":\"tok-helper\",\"expires_in\":1800}'\n", "tok-helper", 1800s, ""},
      {"bare JWT", "echo '" + jwt + "'\n", jwt, 1h, ""},
      {"short non-JSON", "echo 'a.b.c'\n", "", {},
       "Helper binary failed: invalid helper output: invalid character 'a' looking for beginning of value, trying "
       "PowerShell fallback\n"},
      {"error field", "echo '{\"error\":\"interaction_required\"}'\n", "", {},
       "Helper binary failed: helper error: interaction_required, trying PowerShell fallback\n"},
      {"empty access token", "echo '{\"access_token\":\"\",\"expires_in\":3600}'\n", "", {},
       "Helper binary failed: helper error: no access token in response, trying PowerShell fallback\n"},
      {"non-zero exit", "echo 'no broker' >&2\nexit 2\n", "", {},
       "Helper binary failed: helper failed: no broker\n, trying PowerShell fallback\n"},
  };
  powershell("echo '{\"access_token\":\"tok-ps\",\"expires_in\":3600}'\n");
  for (const auto& c : cases) {
    stderrLines.clear();
    helper(c.body);
    auto r = acquire();
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*files::readFile(dir.file("helper.args")), std::string(kClientID) + "\n") << c.name;
    if (c.token.empty()) {
      EXPECT_EQ(r->AccessToken, "tok-ps") << c.name;
      ASSERT_EQ(stderrLines.size(), 1u) << c.name;
      EXPECT_EQ(stderrLines[0], c.stderrLine) << c.name;
    } else {
      EXPECT_EQ(r->AccessToken, c.token) << c.name;
      EXPECT_EQ(r->ExpiresAt, now + c.lifetime) << c.name;
      EXPECT_TRUE(stderrLines.empty()) << c.name;
    }
    EXPECT_FALSE(r->Error) << c.name;
  }
}

// The helper runs with the service's privilege: one that others could have replaced is never run.
TEST_F(EntraTest, UntrustedHelperIsNotRun) {
  if (!canOwnHelpers()) GTEST_SKIP() << "needs root to own the helper program";
  helper("echo '{\"access_token\":\"tok-helper\",\"expires_in\":60}'\n", 0775);
  powershell("echo '{\"access_token\":\"tok-ps\",\"expires_in\":60}'\n");
  auto r = acquire();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AccessToken, "tok-ps");
  EXPECT_FALSE(files::exists(dir.file("helper.args")));
  ASSERT_EQ(stderrLines.size(), 1u);
  EXPECT_NE(stderrLines[0].find("helper execution failed: "), std::string::npos) << stderrLines[0];
  EXPECT_NE(stderrLines[0].find("writable by group or others"), std::string::npos) << stderrLines[0];
}

TEST_F(EntraTest, PowerShellAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // error text; empty for success
  };
  const std::vector<Case> cases = {
      {"token", "echo '{\"access_token\":\"tok-ps\",\"expires_in\":600}'\n", ""},
      {"error field", "echo '{\"error\":\"Failed to get AAD provider\"}'\n", "powershell error: Failed to get AAD provider"},
      {"empty token", "echo '{\"access_token\":\"\",\"expires_in\":600}'\n", "no access token in response"},
      {"not JSON", "echo 'hello'\n", "invalid powershell output: invalid character 'h' looking for beginning of value"},
      {"non-zero exit", "echo 'blocked' >&2\nexit 1\n", "powershell failed: blocked\n"},
  };
  for (const auto& c : cases) {
    powershell(c.body);
    auto r = acquire();
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->ExpiresAt, now + 600s);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  EXPECT_TRUE(stderrLines.empty()) << "without a helper the script is used directly";
  auto args = text::split(*files::readFile(dir.file("pwsh.args")), "\n");
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 4)),
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"}));
  std::string script = text::join(std::vector<std::string>(args.begin() + 4, args.end()), "\n");
  EXPECT_NE(script.find("'api://" + std::string(kClientID) + "/.default', '" + std::string(kClientID) + "'"),
            std::string::npos);
  EXPECT_NE(script.find("'resource', 'api://" + std::string(kClientID) + "'"), std::string::npos);
  EXPECT_EQ(script.find("__CLIENT_ID__"), std::string::npos);

  ASSERT_TRUE(files::remove(systemRoot + "/usr/bin/pwsh"));
  EXPECT_TRUE(acquire().error().message().starts_with("powershell execution failed: "));
}

TEST_F(EntraTest, CancelledContextStopsTheHelper) {
  if (!canOwnHelpers()) GTEST_SKIP() << "needs root to own the helper program";
  std::string started = dir.file("started");
  helper("touch '" + started + "'\nexec sleep 60\n");
  powershell("echo '{\"access_token\":\"tok-ps\",\"expires_in\":600}'\n");
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([&] {
    EXPECT_TRUE(testing::eventually([&] { return files::exists(started); })) << "the helper never started";
    cancel();
  });
  auto r = NewTokenAcquirer(std::string(kClientID), clock).AcquireToken(ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "powershell execution failed: context canceled");
  ASSERT_EQ(stderrLines.size(), 1u);
  EXPECT_EQ(stderrLines[0], "Helper binary failed: helper execution failed: context canceled, trying PowerShell fallback\n");
}

}  // namespace
}  // namespace torvane::entra
