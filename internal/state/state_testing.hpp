// A state folder in a scratch directory with the real machine data protection (its key in the
// same scratch directory), a fixed machine identity and a clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/text.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/dataprotect.hpp"
#include "internal/platform/machineid_fake.hpp"
#include "internal/state/crypto.hpp"
#include "internal/state/statefile.hpp"

namespace torvane::state::testing {

inline constexpr std::string_view kTestMachineGUID = "3d1219c7c4c5404aaa1f6d2a48adfda4";

inline TimePoint at(std::string_view rfc3339) { return *text::parseRFC3339(rfc3339); }

// The clock a test hands the state operations: it reads the time the test sets (backwards as
// well), and a wait returns at once, kept in waits. For one thread at a time.
class StateClock final : public Clock {
 public:
  explicit StateClock(const TimePoint& now) : now_(now) {}
  TimePoint now() const override { return now_; }
  Timer newTimer(Duration d) override {
    waits.push_back(d);
    return timers_.newTimer(Duration::zero());
  }
  Ticker newTicker(Duration d) override { return timers_.newTicker(d); }
  FuncTimer afterFunc(Duration d, std::function<void()> fn) override { return timers_.afterFunc(d, std::move(fn)); }

  std::vector<Duration> waits;

 private:
  const TimePoint& now_;
  FakeClock timers_;
};

class StateFixture : public ::testing::Test {
 protected:
  files::TempDir tmp{"torvane-state"};
  std::string stateDir = tmp.file("state");
  std::string keyDir = tmp.file("keys");
  TimePoint now = at("2026-10-12T22:01:39Z");
  StateClock stateClock{now};
  std::shared_ptr<log::MemoryWriter> logLines = std::make_shared<log::MemoryWriter>();

  ScopedOverride<std::shared_ptr<platform::DataProtector>()> protectorOverride{
      dataProtectorHook, [this] { return platform::newMachineDataProtector(keyDir); }};
  ScopedOverride<std::shared_ptr<platform::MachineIdentity>()> identityOverride{
      machineIdentityHook,
      [] { return std::make_shared<platform::FakeMachineIdentity>(std::string(kTestMachineGUID), "0"); }};

  void SetUp() override { SetLogger(std::make_shared<log::Logger>(log::kDebug, logLines)); }
  void TearDown() override { SetLogger(nullptr); }

  std::string read(const std::string& path) {
    auto data = files::readFile(path);
    return data ? *data : std::string("<missing>");
  }
};

}  // namespace torvane::state::testing
