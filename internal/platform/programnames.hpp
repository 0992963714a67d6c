// The file names of programs as the operating system spells them: our own (Windows adds
// ".exe") and the system tools the agent runs, below systemRoot().
#pragma once

#include <string>
#include <string_view>

namespace torvane::platform {

// A program's file name from its bare name ("Torvane" -> "Torvane" here, "Torvane.exe" on
// Windows).
std::string executableName(std::string_view bare);

enum class SystemProgram {
  dsregcmd,    // device registration status
  powershell,  // the scripting shell
};

// The program's path relative to systemRoot().
std::string systemProgramPath(SystemProgram program);

}  // namespace torvane::platform
