#include "internal/base/win32_windows.hpp"

#include <cerrno>
#include <memory>
#include <vector>

#include <aclapi.h>
#include <sddl.h>

namespace torvane::win32 {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

int errnoFrom(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY: return EBUSY;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME: return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_NOT_SUPPORTED: return ENOTSUP;
    default: return EIO;
  }
}

Error systemError(std::string_view what, DWORD code) { return torvane::systemError(what, errnoFrom(code)); }

bool runningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

Result<std::string> currentUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return fail(systemError("open process token", ::GetLastError()));
  }
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return fail(systemError("read process token", ::GetLastError()));
  }
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    return fail(systemError("convert SID", ::GetLastError()));
  }
  std::string sid = narrow(text);
  ::LocalFree(text);
  return sid;
}

Result<OwnerOnlySecurity> OwnerOnlySecurity::forCurrentUser() {
  auto sid = currentUserSid();
  if (!sid) return fail(sid.error());
  // Protected (no inherited entries), one entry: the user, full access, passed on to what a
  // folder holds.
  const std::wstring sddl = widen("D:P(A;OICI;FA;;;" + *sid + ")");
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return fail(systemError("build owner-only access list", ::GetLastError()));
  }
  return OwnerOnlySecurity(sd);
}

Result<std::optional<OwnerOnlySecurity>> OwnerOnlySecurity::forMode(unsigned mode) {
  if ((mode & 077) != 0) return std::optional<OwnerOnlySecurity>();
  auto made = forCurrentUser();
  if (!made) return fail(made.error());
  return std::optional<OwnerOnlySecurity>(std::move(*made));
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
  if (sd_ != nullptr) ::LocalFree(sd_);
}

Status OwnerOnlySecurity::applyTo(const std::string& path) const {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd_, &present, &dacl, &defaulted)) {
    return fail(systemError("read owner-only access list", ::GetLastError()));
  }
  std::wstring wide = widen(path);
  const DWORD rc = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return fail(systemError("set access list of " + path, rc));
  return {};
}

}  // namespace torvane::win32
