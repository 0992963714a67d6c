// The Windows posture checks: what each check makes of what the registry, WMI and the service
// control manager answer. The answers come through WindowsSources, so the judgement is the
// same code on every system and is tested with made-up answers; checks_windows.cpp supplies
// the machine's own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/posture/collector.hpp"

namespace torvane::posture {

enum class RegRoot { LocalMachine, Users, CurrentUser };

// One property of a WMI row: a number, a text, or neither (null).
struct WmiValue {
  std::optional<uint64_t> number;
  std::optional<std::string> text;
};
using WmiRow = std::map<std::string, WmiValue>;  // by the property names asked for

struct WindowsSources {
  // An integer value, 32- or 64-bit; none when the key or the value is missing or holds
  // something else.
  std::function<std::optional<uint64_t>(RegRoot, const std::string& key, const std::string& name)> regInt;
  // A plain or expandable string value; none as above.
  std::function<std::optional<std::string>(RegRoot, const std::string& key, const std::string& name)> regString;
  // Whether a key opens for reading values, and why not.
  std::function<Status(RegRoot, const std::string& key)> regOpen;
  // The subkey names of HKEY_USERS, in enumeration order.
  std::function<std::vector<std::string>()> userHives;
  // The rows of a WQL query in a namespace of the local computer, with these properties.
  std::function<Result<std::vector<WmiRow>>(const std::string& ns, const std::string& query,
                                            const std::vector<std::string>& properties)>
      wmiQuery;
  // The service runs; false for any failure, the service control manager's included.
  std::function<bool(const std::string& service)> serviceRunning;
};

CheckResult checkDiskEncryption(const WindowsSources& src, Clock& clock);
CheckResult checkFirewall(const WindowsSources& src, Clock& clock);
CheckResult checkScreenLock(const WindowsSources& src, Clock& clock);
CheckResult checkOSVersion(const WindowsSources& src, Clock& clock);
CheckResult checkAntivirus(const WindowsSources& src, Clock& clock);

// Known EDR products, in order of precedence.
struct WindowsEDR {
  std::string_view product;
  std::string_view service;
};
const std::vector<WindowsEDR>& windowsEDRs();

class windowsCollector final : public SuiteCollector<WindowsSources> {
 public:
  using SuiteCollector::SuiteCollector;

 private:
  CheckSuite suite(const WindowsSources& src, Clock& clock) const override;
};

}  // namespace torvane::posture
