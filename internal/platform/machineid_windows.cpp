#include "internal/platform/machineid.hpp"

#include "internal/base/win32_windows.hpp"

namespace torvane::platform {
namespace {

constexpr wchar_t kCryptographyKey[] = L"SOFTWARE\\Microsoft\\Cryptography";
constexpr wchar_t kMachineGuidValue[] = L"MachineGuid";

// Windows' own machine identifier, written at installation; the path argument names the
// Linux file and has no meaning here.
class SystemMachineIdentity final : public MachineIdentity {
 public:
  Result<std::string> machineGUID() override {
    // The 64-bit view: a 32-bit build would otherwise read the redirected copy, which lacks it.
    const DWORD flags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY;
    DWORD size = 0;
    LSTATUS rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, kCryptographyKey, kMachineGuidValue, flags, nullptr, nullptr, &size);
    if (rc != ERROR_SUCCESS) return fail(wrap("read MachineGuid", win32::systemError("registry", static_cast<DWORD>(rc))));
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, kCryptographyKey, kMachineGuidValue, flags, nullptr, value.data(), &size);
    if (rc != ERROR_SUCCESS) return fail(wrap("read MachineGuid", win32::systemError("registry", static_cast<DWORD>(rc))));
    value.resize(wcsnlen(value.c_str(), value.size()));
    if (value.empty()) return fail("read MachineGuid: empty machine id");
    return win32::narrow(value);
  }

  Result<std::string> processUserID() override { return win32::currentUserSid(); }
};

}  // namespace

std::shared_ptr<MachineIdentity> systemMachineIdentity(std::string) {
  return std::make_shared<SystemMachineIdentity>();
}

}  // namespace torvane::platform
