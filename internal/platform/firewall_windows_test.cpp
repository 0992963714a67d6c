#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/netsh.hpp"

namespace torvane::platform {
namespace {

// A listing changes nothing: what it shows differs between systems, but netsh ran.
TEST(NetshFirewallWindows, RunsTheSystemsNetsh) {
  auto r = netshFirewall(Context::background(), {"advfirewall", "firewall", "show", "rule", "name=torvane-no-such-rule"});
  if (!r.status) {
    // Real Windows: "No rules match the specified criteria." and a non-zero exit.
    EXPECT_NE(r.status.error().message().find("exit status"), std::string::npos) << r.status.error().message();
  }
}

// Only the system folder's netsh.exe runs, never one that PATH or the working folder offers.
TEST(NetshFirewallWindows, NoOtherNetshStandsIn) {
  files::TempDir root("systemroot");
  testing::ScopedEnv env("SystemRoot", root.path());
  auto r = netshFirewall(Context::background(), {"advfirewall", "firewall", "show", "rule", "name=x"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message().find("exit status"), std::string::npos) << r.status.error().message();
}

// The listing runs only the system folder's PowerShell, and only with a prefix that cannot
// change what its command does.
TEST(FirewallRuleNamesWindows, OnlyTheSystemsPowerShellWithAPlainPrefix) {
  files::TempDir root("systemroot");
  testing::ScopedEnv env("SystemRoot", root.path());
  auto r = firewallRuleNames(Context::background(), "Torvane-KillSwitch");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("exit status"), std::string::npos) << r.error().message();
  for (const char* prefix : {"", "x'); Remove-Item C:\\ -Recurse; ('", "a b", "a$b"}) {
    auto bad = firewallRuleNames(Context::background(), prefix);
    ASSERT_FALSE(bad) << prefix;
    EXPECT_NE(bad.error().message().find("is not allowed"), std::string::npos) << bad.error().message();
  }
}

TEST(NetshFirewallWindows, AnEndedContextStartsNothing) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto r = netshFirewall(ctx, {"advfirewall", "firewall", "show", "rule", "name=x"});
  EXPECT_FALSE(r.status);
}

}  // namespace
}  // namespace torvane::platform
