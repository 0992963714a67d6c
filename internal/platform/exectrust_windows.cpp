#include "internal/platform/exectrust.hpp"

#include <fmt/format.h>

#include "internal/base/win32_windows.hpp"

// After windows.h: softpub.h declares the Authenticode policy's GUID, wintrust.h the call.
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

namespace torvane::platform {

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(win32::systemError("executable path", ::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return win32::narrow(buf);
    }
    if (buf.size() >= 32768) return fail("executable path too long");
    buf.resize(buf.size() * 2);
  }
}

// On Windows a program the administrator controls is one whose Authenticode signature
// verifies up to a root the machine trusts; where it lies and who owns it matter less, as
// the installer's folder already admits administrators alone.
Status checkTrustedExecutable(const std::string& path) {
  const std::wstring wide = win32::widen(path);
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(wrap(fmt::format("stat {}", path), win32::systemError(path, ::GetLastError())));
  // The file itself, not a link to it: a link could point anywhere later.
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
    return failf("{}: not a regular file", path);
  }

  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wide.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // Revocation needs the network, which the agent may not have yet when it checks.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID policy = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG rc = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &policy, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  (void)::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &policy, &data);

  switch (rc) {
    case ERROR_SUCCESS:
      return ok();
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return failf("{}: not signed", path);
    case TRUST_E_BAD_DIGEST:
      return failf("{}: signature does not match the file", path);
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return failf("{}: signed by a publisher the machine does not trust", path);
    case TRUST_E_EXPLICIT_DISTRUST:
    case CRYPT_E_REVOKED:
      return failf("{}: signer is distrusted", path);
    case CERT_E_EXPIRED:
      return failf("{}: signing certificate expired", path);
    default:
      return failf("{}: signature not trusted (0x{:08x})", path, static_cast<uint32_t>(rc));
  }
}

}  // namespace torvane::platform
