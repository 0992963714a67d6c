#include "internal/platform/dataprotect.hpp"

#include "internal/base/win32_windows.hpp"

// After windows.h, which the lean variant keeps from including them.
#include <wincrypt.h>
#include <dpapi.h>
#include "internal/platform/paths.hpp"

namespace torvane::platform {
namespace {

// DPAPI's own output buffer, wiped before it is handed back to the system.
class DpapiBlob {
 public:
  DATA_BLOB blob{0, nullptr};
  ~DpapiBlob() {
    if (blob.pbData != nullptr) {
      ::SecureZeroMemory(blob.pbData, blob.cbData);
      ::LocalFree(blob.pbData);
    }
  }
  std::string bytes() const { return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData); }
};

DATA_BLOB inputOf(std::string_view data) {
  return DATA_BLOB{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
}

// DPAPI's machine scope: the system keeps the key, so there is no key file and the folder
// argument has no meaning here. No extra entropy, as on Linux: the machine key alone
// decides who can open a blob.
class MachineDataProtector final : public DataProtector {
 public:
  Result<std::string> protect(std::string_view plaintext) override {
    if (plaintext.empty()) return fail("empty data blob");
    DATA_BLOB in = inputOf(plaintext);
    DpapiBlob out;
    if (!::CryptProtectData(&in, L"", nullptr, nullptr, nullptr,
                            CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
      return fail(win32::systemError("protect", ::GetLastError()));
    }
    return out.bytes();
  }

  Result<std::string> unprotect(std::string_view blob) override {
    DATA_BLOB in = inputOf(blob);
    DpapiBlob out;
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
      const DWORD code = ::GetLastError();
      // A blob whose master key this machine does not hold was sealed elsewhere; any other
      // refusal of the blob itself means it was damaged or altered.
      if (code == static_cast<DWORD>(NTE_BAD_KEY_STATE) || code == static_cast<DWORD>(NTE_BAD_KEYSET)) {
        return fail(ErrForeignMachineKey);
      }
      if (code == ERROR_INVALID_DATA || code == static_cast<DWORD>(NTE_BAD_DATA) ||
          code == static_cast<DWORD>(NTE_BAD_SIGNATURE) || code == static_cast<DWORD>(NTE_BAD_VER)) {
        return fail(ErrProtectedDataDamaged);
      }
      return fail(win32::systemError("unprotect", code));
    }
    std::string plain = out.bytes();
    return plain;
  }
};

}  // namespace

std::shared_ptr<DataProtector> newMachineDataProtector(std::string) {
  return std::make_shared<MachineDataProtector>();
}

std::shared_ptr<DataProtector> machineDataProtector() { return newMachineDataProtector(agentDataPath()); }

}  // namespace torvane::platform
