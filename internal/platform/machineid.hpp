// The machine's identity as the earlier state envelope derived its key from it: a stable
// machine identifier (the MachineGuid value on Windows, /etc/machine-id here) and the text
// form of the user the process runs as (a SID there, the numeric user id here).
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.hpp"

namespace torvane::platform {

class MachineIdentity {
 public:
  virtual ~MachineIdentity() = default;
  virtual Result<std::string> machineGUID() = 0;
  virtual Result<std::string> processUserID() = 0;
};

// Reads the identifier from machineIdPath (trimmed; an empty file is an error).
std::shared_ptr<MachineIdentity> systemMachineIdentity(std::string machineIdPath = "/etc/machine-id");

}  // namespace torvane::platform
