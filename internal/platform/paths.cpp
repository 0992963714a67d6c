#include <atomic>
#include <cstdlib>
#include <string_view>

#include "internal/platform/paths.hpp"

#include "internal/base/files.hpp"

namespace torvane::platform {
namespace {

std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

std::atomic<int> serviceMode{-1};  // -1: not declared, take the environment

// Where the variables are unset: Windows' own folders there (which always sets them), this
// machine's counterparts here.
#ifdef _WIN32
constexpr std::string_view kDefaultProgramData = "C:/ProgramData";
constexpr std::string_view kDefaultProgramFiles = "C:/Program Files";
constexpr std::string_view kDefaultSystemRoot = "C:/Windows";
#else
constexpr std::string_view kDefaultProgramData = "/var/lib";
constexpr std::string_view kDefaultProgramFiles = "/opt";
constexpr std::string_view kDefaultSystemRoot = "/";
#endif

}  // namespace

std::string programData() { return envOr("PROGRAMDATA", kDefaultProgramData); }
std::string programFiles() { return envOr("ProgramFiles", kDefaultProgramFiles); }
std::string systemRoot() { return envOr("SystemRoot", kDefaultSystemRoot); }

std::string agentDataPath(std::string_view entry) {
  return files::joinPath(files::joinPath(programData(), kAgentDataFolder), entry);
}

std::string agentLogPath(std::string_view file) { return files::joinPath(agentDataPath(kLogsFolder), file); }

std::string userHome() {
  std::string home = envOr("USERPROFILE", "");
  return home.empty() ? envOr("HOME", "") : home;
}

bool runningAsService() {
  int mode = serviceMode.load();
  if (mode >= 0) return mode == 1;
  return envOr("TORVANE_SERVICE_MODE", "") == "1";
}

void setRunningAsService(bool yes) { serviceMode.store(yes ? 1 : 0); }

}  // namespace torvane::platform
