// This machine's five posture checks. Everything they read goes through a Host: files under
// one root folder and commands through one runner, so tests point both at fixtures.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/process.hpp"
#include "internal/posture/collector.hpp"

namespace torvane::posture {

struct Host {
  std::string root = "/";
  // Runs a program with arguments (never through a shell); the context ends at the check's
  // limit and must stop the program.
  std::function<Result<process::Output>(const Context&, const std::string&, const std::vector<std::string>&)> run;

  std::string path(std::string_view absolute) const;
};

// The real machine: the root folder "/" and the kit's process runner.
Host systemHost();

CheckResult checkDiskEncryption(const Host& host, Clock& clock);
CheckResult checkFirewall(const Context& ctx, const Host& host, Clock& clock);
CheckResult checkScreenLock(const Context& ctx, const Host& host, Clock& clock);
CheckResult checkOSVersion(const Host& host, Clock& clock);
CheckResult checkAntivirus(const Context& ctx, const Host& host, Clock& clock);

// Known endpoint-protection agents, in order of precedence.
struct EDRAgent {
  std::string_view product;
  std::string_view unit;     // systemd service unit
  std::string_view process;  // process name as /proc/<pid>/comm shows it
};
const std::vector<EDRAgent>& knownEDRAgents();

class linuxCollector final : public SuiteCollector<Host> {
 public:
  using SuiteCollector::SuiteCollector;

 private:
  CheckSuite suite(const Host& host, Clock& clock) const override;
};

}  // namespace torvane::posture
