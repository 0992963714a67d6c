// The Daemon under the service host's control handler: the tamper-protection state the
// Runtime reports decides whether the service accepts its stop control.
#include "internal/daemon/hosted.hpp"

#include <gtest/gtest.h>

#include "internal/daemon/test_support.hpp"
#include "internal/platform/scm_testing.hpp"
#include "internal/service/test_support.hpp"
#include "internal/service/winservice.hpp"

namespace torvane::daemon {
namespace {

namespace scm = platform::scm;

constexpr uint32_t kAll = scm::AcceptStop | scm::AcceptShutdown | scm::AcceptSessionChange;
constexpr uint32_t kNoStop = scm::AcceptShutdown | scm::AcceptSessionChange;

class HostedTest : public testing::RuntimeFixture {
 protected:
  service::servicetest::ProgramDataRoot root;
  std::shared_ptr<ServiceHostAdapter> hosted;

  service::DaemonFactory factory() {
    auto inner = NewServiceHostFactory(nullptr, [this] { return services(); }, clock);
    return [this, inner](const std::string& path, log::LoggerPtr lg) {
      auto d = inner(path, std::move(lg));
      hosted = std::dynamic_pointer_cast<ServiceHostAdapter>(d);
      return d;
    };
  }

  static bool lastIs(const scm::ServiceTestDriver& d, uint32_t accepts) {
    for (int i = 0; i < 5000; ++i) {
      auto s = d.statuses();
      if (!s.empty() && s.back() == scm::ServiceStatus{scm::State::Running, accepts, 0}) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

TEST_F(HostedTest, CachedTamperProtectionRefusesStopUntilItIsSwitchedOff) {
  writeConfig();
  state::AgentState st;
  st.AgentID = "agent-1";
  st.DevicePolicy = state::CachedDevicePolicy{"", "", "enforce_on", "", "hash"};
  writeState(st);

  service::winService svc(cfgPath, factory());
  scm::ServiceTestDriver d;
  d.start(svc);
  // Known before the service reports running: a stop right after the start is refused, never
  // taken before the Runtime has restored the state.
  ASSERT_TRUE(d.waitForStatuses(2));
  EXPECT_EQ(d.statuses()[1], (scm::ServiceStatus{scm::State::Running, kNoStop, 0}));
  ASSERT_TRUE(d.stop().has_value());
  // The refusal repeats the report; the Runtime's own restore of the state may add one more.
  ASSERT_TRUE(d.waitForStatuses(3));
  ASSERT_TRUE(lastIs(d, kNoStop));
  const auto seen = d.statuses();
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], (scm::ServiceStatus{scm::State::Running, kNoStop, 0})) << i;
  }

  // The policy turns it on and off again before the host looks: the host acts on the last.
  // (After the Runtime's start has restored the cached state, which it offers again.)
  for (int i = 0; i < 5000 && calls->count("dns.conflicts") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GT(calls->count("dns.conflicts"), 0u) << "the Runtime did not start";
  ASSERT_NE(hosted, nullptr);
  hosted->daemon().TamperProtectionChan().offer(true);
  hosted->daemon().TamperProtectionChan().offer(false);
  ASSERT_TRUE(lastIs(d, kAll)) << ::testing::PrintToString(d.statuses());
  ASSERT_TRUE(d.stop().has_value());
  EXPECT_EQ(d.wait().second, 0u);
  EXPECT_EQ(calls->count("engine.stop"), 1u);  // the daemon tore the engine down
}

}  // namespace
}  // namespace torvane::daemon
