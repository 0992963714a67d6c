// The service control manager of Windows: what a test process can see of it.
#include "internal/platform/scm.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include "internal/base/win32_windows.hpp"

namespace torvane::platform::scm {
namespace {

class NeverRuns : public Handler {
 public:
  bool ran = false;
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>&, Chan<ChangeRequest>, Chan<ServiceStatus>) override {
    ran = true;
    return {false, 0};
  }
};

// A test is started from a console, not by the service manager.
TEST(ScmWindows, AProgramStartedFromAConsoleIsNoService) {
  auto s = isService();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(*s);
}

// The dispatcher refuses a process the manager did not start, and the handler never runs.
TEST(ScmWindows, RunningAsAServiceOutsideTheManagerFails) {
  NeverRuns h;
  auto st = runService("TorvaneScmTest", h);
  ASSERT_FALSE(st);
  EXPECT_FALSE(h.ran);
  EXPECT_TRUE(st.error().message().starts_with("start service control dispatcher: ")) << st.error().message();
}

TEST(ScmWindows, AServiceThatIsNotThereReadsAsMissing) {
  auto m = connect();
  if (!m && !win32::runningUnderWine()) GTEST_SKIP() << "needs an administrator on real Windows: " << m.error().message();
  ASSERT_TRUE(m) << m.error().message();
  auto s = (*m)->openService("TorvaneNoSuchService");
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::is(s.error(), ErrServiceDoesNotExist)) << s.error().message();
}

}  // namespace
}  // namespace torvane::platform::scm
