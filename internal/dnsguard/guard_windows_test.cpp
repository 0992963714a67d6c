#include <gtest/gtest.h>

#include "internal/base/win32_windows.hpp"
#include "internal/dnsguard/guard.hpp"

namespace torvane::dnsguard {
namespace {

// Wine ships a powershell.exe that does nothing and exits 0; the guard must say it cannot
// work there rather than report rules that do not exist.
TEST(WindowsDNSGuardUnderWine, RefusesClearlyInsteadOfPretending) {
  if (!win32::runningUnderWine()) GTEST_SKIP() << "changes this machine's firewall: run by hand on a real Windows test machine";
  auto g = New();
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->IsEnabled()) << "the start removal could not run, so rules may remain as far as the guard knows";
  auto st = g->Enable({"tvn0"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("Wine's PowerShell is a stub"), std::string::npos) << st.error().message();
  auto off = g->Disable();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message().rfind("powershell.exe cleanup: ", 0), 0u) << off.error().message();
}

}  // namespace
}  // namespace torvane::dnsguard
