// Folder roots as the agent names them on Windows, taken from the same variables. On this
// machine an unset PROGRAMDATA means /var/lib; tests and the demo point all three at a
// temporary folder.
#pragma once

#include <string>
#include <string_view>

namespace torvane::platform {

// PROGRAMDATA, or /var/lib.
std::string programData();
// ProgramFiles, or /opt.
std::string programFiles();
// SystemRoot, or "/" (system tools are looked up below it, e.g. <root>/usr/bin).
std::string systemRoot();
// The agent's own tree below the program-data root: <PROGRAMDATA>/Torvane/<entry>.
inline constexpr std::string_view kAgentDataFolder = "Torvane";
inline constexpr std::string_view kLogsFolder = "logs";
inline constexpr std::string_view kLocksFolder = "locks";
inline constexpr std::string_view kStateFolder = "state";
inline constexpr std::string_view kRegistryFolder = "registry";
inline constexpr std::string_view kConfigFileName = "agent.yaml";
inline constexpr std::string_view kAgentSocketName = "agent.sock";
// <PROGRAMDATA>/Torvane, or the entry below it (which may itself be a relative path).
std::string agentDataPath(std::string_view entry = {});
// <PROGRAMDATA>/Torvane/logs/<file>.
std::string agentLogPath(std::string_view file);

// The home folder of the user the process runs as: USERPROFILE, then HOME; empty when unknown.
std::string userHome();

// True when the process runs under the service manager rather than in a console. On this
// machine: the service host declares it (setRunningAsService) before anything logs; the
// variable TORVANE_SERVICE_MODE=1 set by a service manager unit declares it too.
bool runningAsService();
void setRunningAsService(bool yes);

}  // namespace torvane::platform
