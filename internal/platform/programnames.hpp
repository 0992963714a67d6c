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

// Where our installation puts the desktop program: <ProgramFiles>\Torvane\bin\Torvane.exe on
// Windows; here the desktop package's usr/bin/Torvane below systemRoot(), where Debian keeps
// the programs users run.
std::string installedDesktopProgram();

// How an administrator starts the installed agent on this system: who runs the command,
// and the command. The agent's clients show it when they cannot reach the agent.
struct AgentStart {
  std::string_view who;
  std::string_view command;
};
AgentStart agentStart();

}  // namespace torvane::platform
