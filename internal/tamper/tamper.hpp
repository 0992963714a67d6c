// Storage behind tamper protection: a backup of the device policy's tamper-protection switch
// and uninstall-token hash in the machine registry (it outlives damaged state files and is
// read by the uninstall-token check), and the read-only marking of the configuration and state
// files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/readonly.hpp"
#include "internal/platform/registry.hpp"

namespace torvane::tamper {

inline constexpr std::string_view kRegistryKey = "HKLM\\SOFTWARE\\Torvane\\TamperProtection";
inline constexpr std::string_view kValueTamperProtection = "TamperProtection";
inline constexpr std::string_view kValueUninstallTokenHash = "UninstallTokenHash";
inline constexpr std::string_view kValueTamperEverActive = "TamperEverActive";

// The backup as read from the registry.
struct RegState {
  std::string TamperProtection;
  std::string UninstallTokenHash;
  bool TamperEverActive = false;
  bool KeyExists = false;
  // Why the key could not be read, when the store is unreadable or damaged. KeyExists is
  // then true: whether the key exists cannot be told, so it must not pass for absent.
  std::optional<Error> ReadError;
};

// Writes both texts; also sets TamperEverActive to 1 when tamperProtection is "enforce_on"
// (it is never reset).
Status WriteRegBackup(const std::string& tamperProtection, const std::string& uninstallTokenHash);
// Never fails: only a key that does not exist reads as KeyExists false; a store that cannot
// be read sets ReadError; single unreadable values read as empty.
RegState ReadRegBackup();
// Deletes the key; the caller ignores the outcome.
Status ClearRegBackup();

// Set or clear the read-only mark of every file directly inside each non-empty folder (the
// configuration folder first). Both always succeed; a file that cannot be marked is logged at
// warn level and left as it was.
Status Protect(const std::string& configDir, const std::string& stateDir);
Status Unprotect(const std::string& configDir, const std::string& stateDir);

// Where Protect and Unprotect report files they could not change: standard error until the
// service sets its own.
void SetLogger(log::LoggerPtr logger);

inline std::function<std::shared_ptr<platform::Registry>()> registryHook = platform::machineRegistry;
inline std::function<std::shared_ptr<platform::ReadOnlyMarker>()> readOnlyMarkerHook =
    platform::systemReadOnlyMarker;

}  // namespace torvane::tamper
