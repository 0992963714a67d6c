#include "internal/platform/scm.hpp"
#include "internal/platform/scm_testing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvane::platform::scm {
namespace {

// Reports the statuses a service host reports, and remembers the requests it was given.
class EchoHandler : public Handler {
 public:
  std::vector<ChangeRequest> seen;
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>&, Chan<ChangeRequest> requests,
                                    Chan<ServiceStatus> changes) override {
    auto bg = Context::background();
    (void)changes.send(bg, {State::StartPending, 0, 0});
    (void)changes.send(bg, {State::Running, AcceptStop | AcceptShutdown, 0});
    while (auto r = requests.recv()) {
      seen.push_back(*r);
      if (r->cmd == Cmd::Interrogate) (void)changes.send(bg, r->currentStatus);
      if (r->cmd == Cmd::Stop) break;
    }
    (void)changes.send(bg, {State::StopPending, 0, 0});
    return {false, 7};
  }
};

TEST(ServiceTestDriver, FeedsRequestsAndRecordsEveryStatus) {
  EchoHandler h;
  ServiceTestDriver d;
  d.start(h);
  ASSERT_TRUE(d.waitForStatuses(2));
  ASSERT_TRUE(d.sessionChange(SessionLogon).has_value());
  ASSERT_TRUE(d.interrogate().has_value());
  ASSERT_TRUE(d.stop().has_value());
  auto [specific, code] = d.wait();
  EXPECT_FALSE(specific);
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(errors::is(d.stop(), ErrServiceNotActive));

  std::vector<ServiceStatus> want{{State::StartPending, 0, 0},
                                  {State::Running, 5, 0},
                                  {State::Running, 5, 0},  // the interrogation's echo
                                  {State::StopPending, 0, 0},
                                  {State::Stopped, 0, 7}};
  EXPECT_EQ(d.statuses(), want);
  ASSERT_EQ(h.seen.size(), 3u);
  EXPECT_EQ(h.seen[0].cmd, Cmd::SessionChange);
  EXPECT_EQ(h.seen[0].eventType, SessionLogon);
  EXPECT_EQ(h.seen[1].currentStatus, (ServiceStatus{State::Running, 5, 0}));
}

}  // namespace
}  // namespace torvane::platform::scm
