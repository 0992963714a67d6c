// The steering with the system's own interface calls and rule stores. Only under Wine, whose
// changes fail before they are tried: on real Windows these would steer the computer itself.
#include "internal/resolver/resolver.hpp"

#include <gtest/gtest.h>

#include "internal/base/testing.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/platform/ifaces.hpp"
#include "internal/platform/ifdns.hpp"

namespace torvane::resolver {
namespace {

class SystemSteering : public ::testing::Test {
 protected:
  testing::TempProgramData programData;
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();

  void SetUp() override {
    if (!win32::runningUnderWine()) GTEST_SKIP() << "would change this computer's name resolution on real Windows";
  }

  std::unique_ptr<Manager> manager(Options o = {}) {
    return std::make_unique<Manager>(std::make_shared<log::Logger>(log::kDebug, lines), std::move(o));
  }
};

TEST_F(SystemSteering, InterfaceChangesFailNamingTheCallAndWriteNoRule) {
  auto ifaces = platform::netInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().message();
  if (ifaces->empty()) GTEST_SKIP() << "Wine lists no network interface here";
  const std::string root = "HKCU\\Software\\Torvane Tests\\resolver-system";
  auto reg = platform::machineRegistry();
  Options o;
  o.registry = reg;
  o.localStoreKey = root + "\\local";
  o.policyStoreKey = root + "\\gpo";
  o.hostsPath = programData.dir().file("hosts");
  auto mgr = manager(o);
  mgr->SetTunnelInterface(ifaces->front().name);

  auto st = mgr->SetExitDNS("127.0.0.1");
  ASSERT_FALSE(st) << "Wine must not change an interface";
  EXPECT_TRUE(st.error().message().starts_with("failed to set interface DNS: SetInterfaceDnsSettings: "))
      << st.error().message();
  EXPECT_FALSE(reg->listSubkeys(o.localStoreKey).value_or(std::nullopt)) << "no rule after a failed interface step";

  auto metric = platform::ifdns::setMetric(1, platform::ifdns::Family::v4, kTunnelMetric);
  ASSERT_FALSE(metric);
  EXPECT_TRUE(metric.error().message().starts_with("GetIpInterfaceEntry: ")) << metric.error().message();
  EXPECT_TRUE(metric.error().is(platform::ifdns::ErrQuery));

  ASSERT_TRUE(mgr->ClearExitDNS()) << "clearing never fails";
  EXPECT_TRUE(lines->contains("could not clear interface DNS error=")) << lines->text();
}

TEST_F(SystemSteering, ReadsTheMachineStoresAndHostsFile) {
  // Wine's registry has neither store, and its hosts file has no block of the agent's.
  auto mgr = manager();
  auto v = mgr->VerifyResolver("127.0.0.1");
  EXPECT_EQ(v.State, "drift") << v.Reason;
  EXPECT_EQ(v.Reason, "Torvane NRPT catch-all rule is missing");
  EXPECT_TRUE(mgr->DetectConflictingResolvers().empty()) << lines->text();
  EXPECT_TRUE(mgr->ClearHostRecords());
  mgr->FlushCache();
  EXPECT_FALSE(lines->contains("could not flush the resolver cache")) << lines->text();
}

}  // namespace
}  // namespace torvane::resolver
