#include "internal/platform/hostname.hpp"

#include "internal/base/win32_windows.hpp"

namespace torvane::platform {

// The DNS host name, as gethostname gives it on Linux (not the NetBIOS name, which Windows
// truncates to 15 upper-case characters).
Result<std::string> hostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring buf(size + 1, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &size)) {
    return fail(win32::systemError("host name", ::GetLastError()));
  }
  buf.resize(size);
  return win32::narrow(buf);
}

}  // namespace torvane::platform
