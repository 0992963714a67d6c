// Machine-scope data protection (DPAPI's machine scope on Windows): data sealed by any
// process of this computer opens in any process of this computer and nowhere else. On this
// machine the seal is AES-256-GCM under a random 32-byte machine key kept in a root-only
// file, created on first use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace torvane::platform {

// A blob sealed under a different machine key (copied from another computer, or the key
// file was replaced).
inline const Error ErrForeignMachineKey{"data was protected on another machine"};
// The blob's authentication tag does not match: the data was damaged or altered.
inline const Error ErrProtectedDataDamaged{"protected data is damaged"};

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // Seals plaintext; empty input is refused ("empty data blob").
  virtual Result<std::string> protect(std::string_view plaintext) = 0;
  virtual Result<std::string> unprotect(std::string_view blob) = 0;
};

// The machine key file inside keyDir.
inline constexpr std::string_view kMachineKeyFileName = "machine.key";

// The protector whose key lives in keyDir (created when missing). The key file is created
// read-only for its owner; it must be a regular file owned by the process's user and closed
// to group and others, or it is refused.
std::shared_ptr<DataProtector> newMachineDataProtector(std::string keyDir);
// The machine's protector: key under programData()/Torvane, looked up at every call, so a
// test that points PROGRAMDATA elsewhere gets its own key.
std::shared_ptr<DataProtector> machineDataProtector();

}  // namespace torvane::platform
