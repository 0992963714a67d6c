#include "internal/ipc/refusal_log.hpp"

#include <gtest/gtest.h>

namespace torvane::ipc {
namespace {

using namespace std::chrono_literals;

struct Harness {
  FakeClock clock;
  std::shared_ptr<log::MemoryWriter> out = std::make_shared<log::MemoryWriter>();
  RefusalLog refusals{std::make_shared<log::Logger>(log::kDebug, out), clock};

  // The lines written since the last call, without their clock.
  std::vector<std::string> take() {
    auto all = out->lines();
    std::vector<std::string> fresh;
    for (size_t i = taken_; i < all.size(); i++) fresh.push_back(all[i].substr(all[i].find(' ') + 1));
    taken_ = all.size();
    return fresh;
  }

 private:
  size_t taken_ = 0;
};

// A user refused many times is logged once per interval, with one summary of what was held
// back; other users are logged on their own.
TEST(RefusalLog, OneLineAndOneSummaryPerUserAndInterval) {
  Harness h;
  struct Step {
    std::string what;
    std::function<void(Harness&)> act;
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      {"first refusal",
       [](Harness& t) { t.refusals.refused(1000, "Start"); },
       {"WARN agent: read-only IPC rejected write method method=Start uid=1000"}},
      {"a flood within the interval",
       [](Harness& t) {
         for (int i = 0; i < 5000; i++) {
           t.clock.advance(1ms);
           t.refusals.refused(1000, "Stop");
         }
       },
       {}},
      {"another user in the same interval",
       [](Harness& t) { t.refusals.refused(1001, "Logout"); },
       {"WARN agent: read-only IPC rejected write method method=Logout uid=1001"}},
      {"nothing ended yet", [](Harness& t) { t.refusals.flushEnded(); }, {}},
      {"the next interval: the summary, then the new line",
       [](Harness& t) {
         t.clock.advance(55s);
         t.refusals.refused(1000, "Stop");
       },
       {"WARN agent: read-only IPC rejected more write methods uid=1000 count=5000 within=5s",
        "WARN agent: read-only IPC rejected write method method=Stop uid=1000"}},
      {"one more, held back", [](Harness& t) { t.refusals.refused(1000, "Stop"); }, {}},
      {"intervals that ended are summed up without a new refusal",
       [](Harness& t) {
         t.clock.advance(61s);
         t.refusals.flushEnded();
       },
       {"WARN agent: read-only IPC rejected more write methods uid=1000 count=1 within=0s"}},
      {"an ended interval is not summed up twice", [](Harness& t) { t.refusals.flushEnded(); }, {}},
      {"after it a refusal is logged again",
       [](Harness& t) {
         t.refusals.refused(1000, "Start");
         t.refusals.refused(1000, "Start");
       },
       {"WARN agent: read-only IPC rejected write method method=Start uid=1000"}},
      {"the stop sums up what is held", [](Harness& t) { t.refusals.flushAll(); },
       {"WARN agent: read-only IPC rejected more write methods uid=1000 count=1 within=0s"}},
  };
  for (const auto& s : steps) {
    s.act(h);
    EXPECT_EQ(h.take(), s.lines) << s.what;
  }
}

}  // namespace
}  // namespace torvane::ipc
