#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <string>

#include "internal/platform/procfind.hpp"

namespace torvane::platform {

namespace {

// The processes whose executable's path passes `match`.
Result<std::vector<int>> processesByExecutable(const std::function<bool(std::string_view)>& match) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return fail(systemError("open /proc", errno));
  std::vector<int> out;
  const int self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    int pid = 0;
    const std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == self) continue;
    char buf[4096];
    const std::string link = "/proc/" + std::string(name) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) continue;
    std::string_view exe(buf, static_cast<size_t>(n));
    // A program replaced or removed while running still counts as itself.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
    if (match(exe)) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

}  // namespace

Result<std::vector<int>> processesByExecutableName(std::string_view fileName) {
  return processesByExecutable([&](std::string_view exe) {
    const size_t slash = exe.rfind('/');
    return exe.substr(slash == std::string_view::npos ? 0 : slash + 1) == fileName;
  });
}

Result<std::vector<int>> processesByExecutablePath(std::string_view path) {
  return processesByExecutable([&](std::string_view exe) { return exe == path; });
}

Status killProcess(int pid) {
  if (::kill(pid, SIGKILL) != 0) return fail(systemError("kill " + std::to_string(pid), errno));
  return ok();
}

}  // namespace torvane::platform
