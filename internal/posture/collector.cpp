#include "internal/posture/collector.hpp"

namespace torvane::posture {

std::vector<CheckResult> runSuite(CheckRunner& runner, const Context& ctx, Duration timeout, CheckSuite suite) {
  const std::vector<namedCheck> checks = {
      {std::string(kDiskEncryption), std::move(suite.diskEncryption)},
      {std::string(kFirewall), std::move(suite.firewall)},
      {std::string(kScreenLock), std::move(suite.screenLock)},
      {std::string(kOSVersion), std::move(suite.osVersion)},
      {std::string(kAntivirus), std::move(suite.antivirus)},
  };
  return runner.runChecks(ctx, timeout, checks);
}

}  // namespace torvane::posture
