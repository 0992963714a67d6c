#include "apps/desktop/openfolder.hpp"

#include <cctype>

#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/paths.hpp"

namespace torvane::desktop {

namespace {

constexpr const char* kOpener = "xdg-open";

Status startProgram(const std::string& name, const std::vector<std::string>& args) {
  if (startProgramHook) return startProgramHook(name, args);
  auto path = process::lookPath(name);
  if (!path) return failf("exec: {}: executable file not found in $PATH", text::quote(name));
  // The opener outlives us when it hands over to a long-running program; it is not ours to
  // wait for.
  auto pid = process::startDetached(*path, args);
  if (!pid) return fail(pid.error());
  return ok();
}

}  // namespace

std::string logsFolder() { return platform::agentDataPath(platform::kLogsFolder); }

Status openLogsFolder(const std::string& folder) {
  if (!files::isDir(folder)) return failf("log folder not found at {}", folder);
  return startProgram(kOpener, {folder});
}

bool isOpenableURL(const std::string& url) {
  // The scheme compares without regard to case; a host must follow.
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  for (char c : url) {
    // Control characters and spaces have no place in an address handed to another program.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

Status openBrowserURL(const std::string& url) {
  if (!isOpenableURL(url)) return failf("refusing to open {}: only https addresses are opened", text::quote(url));
  return startProgram(kOpener, {url});
}

}  // namespace torvane::desktop
