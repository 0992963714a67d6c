// This machine's five posture checks. Everything they read goes through a Host: files under
// one root folder, commands through one runner, units' states and the packet filter's chains
// through one reader each, so tests point them all at fixtures.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/mutex.hpp"
#include "internal/base/process.hpp"
#include "internal/platform/netlink_nftables_linux.hpp"
#include "internal/posture/collector.hpp"

namespace torvane::posture {

struct GSettingsMemo;

struct Host {
  std::string root = "/";
  // Runs a program with arguments (never through a shell); the context ends at the check's
  // limit and must stop the program.
  std::function<Result<process::Output>(const Context&, const std::string&, const std::vector<std::string>&)> run;
  // The word `systemctl is-active` prints for each unit, in order, asked of systemd without
  // starting a program; an error when systemd cannot be asked that way (systemctl is then).
  std::function<Result<std::vector<std::string>>(const Context&, const std::vector<std::string>&)> unitStates;
  // The base chains of the network namespace's nftables tables.
  std::function<Result<std::vector<platform::netlink::NftBaseChain>>()> nftChains;
  // The desktop settings last read, shared by the copies of this host; none reads them anew
  // each time.
  std::shared_ptr<GSettingsMemo> gsettings;

  std::string path(std::string_view absolute) const;
};

// The real machine: the root folder "/", the kit's process runner, systemd's manager over the
// bus and the kernel's chains.
Host systemHost();

// `gsettings get` answers of the desktop user, kept with a fingerprint of every file they come
// from (the user's dconf database, the system's dconf profile and databases, the compiled
// schemas): while none of those changes, neither can an answer, and the two programs a
// reading takes (runuser, gsettings: a tenth of a second of processor time) are not started.
struct GSettingsMemo {
  Mutex mu;
  std::string fingerprint GUARDED_BY(mu);
  std::map<std::string, std::string> answers GUARDED_BY(mu);
};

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
