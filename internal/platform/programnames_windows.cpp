#include "internal/platform/programnames.hpp"

namespace torvane::platform {

std::string executableName(std::string_view bare) { return std::string(bare) + ".exe"; }

std::string systemProgramPath(SystemProgram program) {
  switch (program) {
    case SystemProgram::dsregcmd:
      return "System32\\dsregcmd.exe";
    case SystemProgram::powershell:
      return "System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  }
  return {};
}

AgentStart agentStart() { return {"Administrator", "Start-Service TorvaneAgent"}; }

}  // namespace torvane::platform
