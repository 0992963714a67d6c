#include "internal/platform/programnames.hpp"

#include "internal/base/files.hpp"
#include "internal/platform/paths.hpp"

namespace torvane::platform {

std::string executableName(std::string_view bare) { return std::string(bare); }

std::string systemProgramPath(SystemProgram program) {
  switch (program) {
    case SystemProgram::dsregcmd:
      return "usr/bin/dsregcmd";
    case SystemProgram::powershell:
      return "usr/bin/pwsh";
  }
  return {};
}

std::string installedDesktopProgram() { return files::joinPath(systemRoot(), "usr/bin/Torvane"); }

// The service manager here is the agent's own (registrations in the file-backed registry),
// so the agent's program starts its registered service.
AgentStart agentStart() { return {"root", "wardend -start"}; }

}  // namespace torvane::platform
