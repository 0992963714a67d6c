// The collection every system makes: its five checks, in the order the snapshot reports them,
// each under its own limit. A system's collector says only how it runs each check over what
// it reads (its Sources).
#pragma once

#include <functional>
#include <vector>

#include "internal/posture/manager.hpp"

namespace torvane::posture {

// One system's five checks, each given the check's own context. Each holds its own copy of
// what it reads: an abandoned check may outlive a collection, never the collector (the runner
// joins it).
struct CheckSuite {
  std::function<CheckResult(const Context&)> diskEncryption;
  std::function<CheckResult(const Context&)> firewall;
  std::function<CheckResult(const Context&)> screenLock;
  std::function<CheckResult(const Context&)> osVersion;
  std::function<CheckResult(const Context&)> antivirus;
};

// The suite's results, in report order.
std::vector<CheckResult> runSuite(CheckRunner& runner, const Context& ctx, Duration timeout, CheckSuite suite);

template <class Sources>
class SuiteCollector : public Collector {
 public:
  SuiteCollector(Sources src, log::LoggerPtr logger, Clock& clock = systemClock(), Duration timeout = perCheckTimeout)
      : src_(std::move(src)), clock_(clock), timeout_(timeout), runner_(std::move(logger), clock) {}

  std::vector<CheckResult> CollectAll(const Context& ctx) final {
    return runSuite(runner_, ctx, timeout_, suite(src_, clock_));
  }

  // Checks still running after their collection gave up on them.
  size_t abandoned() const { return runner_.abandoned(); }

 protected:
  virtual CheckSuite suite(const Sources& src, Clock& clock) const = 0;

 private:
  const Sources src_;
  Clock& clock_;
  Duration timeout_;
  CheckRunner runner_;
};

}  // namespace torvane::posture
