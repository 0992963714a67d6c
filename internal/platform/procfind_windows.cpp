#include "internal/platform/procfind.hpp"

#include <iterator>
#include <string>

#include "internal/base/win32_windows.hpp"

#include <tlhelp32.h>

namespace torvane::platform {
namespace {

// Windows file names compare without regard to case ("torvane.exe" is "Torvane.exe").
bool sameFileName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

Result<std::vector<int>> processesByExecutableName(std::string_view fileName) {
  win32::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return fail(win32::systemError("list processes", ::GetLastError()));
  const std::wstring want = win32::widen(fileName);
  const DWORD self = ::GetCurrentProcessId();
  std::vector<int> out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) continue;
    if (sameFileName(entry.szExeFile, want)) out.push_back(static_cast<int>(entry.th32ProcessID));
  }
  const DWORD err = ::GetLastError();
  if (err != ERROR_NO_MORE_FILES && err != ERROR_SUCCESS) return fail(win32::systemError("list processes", err));
  return out;
}

Result<std::vector<int>> processesByExecutablePath(std::string_view path) {
  auto named = processesByExecutableName(path.substr(path.find_last_of("\\/") + 1));
  if (!named) return fail(named.error());
  const std::wstring want = win32::widen(path);
  std::vector<int> out;
  for (int pid : *named) {
    win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process.valid()) continue;
    wchar_t buf[32768];
    DWORD size = static_cast<DWORD>(std::size(buf));
    if (!::QueryFullProcessImageNameW(process.get(), 0, buf, &size)) continue;
    if (sameFileName(std::wstring_view(buf, size), want)) out.push_back(pid);
  }
  return out;
}

Status killProcess(int pid) {
  win32::Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return fail(win32::systemError("kill " + std::to_string(pid), ::GetLastError()));
  // The exit code taskkill /F leaves.
  if (!::TerminateProcess(process.get(), 1)) {
    return fail(win32::systemError("kill " + std::to_string(pid), ::GetLastError()));
  }
  return ok();
}

}  // namespace torvane::platform
