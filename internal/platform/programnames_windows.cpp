#include "internal/platform/programnames.hpp"

#include "internal/base/files.hpp"
#include "internal/platform/paths.hpp"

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

std::string installedDesktopProgram() {
  return files::joinPath(files::joinPath(files::joinPath(programFiles(), "Torvane"), "bin"), executableName("Torvane"));
}

AgentStart agentStart() { return {"Administrator", "Start-Service TorvaneAgent"}; }

}  // namespace torvane::platform
