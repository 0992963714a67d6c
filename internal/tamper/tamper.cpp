#include "internal/tamper/tamper.hpp"

#include <filesystem>

#include "internal/base/sync_value.hpp"

#include "internal/state/state.hpp"

namespace torvane::tamper {
namespace {

SyncValue<log::LoggerPtr>& loggerSlot() {
  static SyncValue<log::LoggerPtr> slot{log::New("info")};
  return slot;
}

log::LoggerPtr logger() { return loggerSlot().get(); }

using state::kEnforceOn;

struct MarkMessages {
  std::string_view listFailed;
  std::string_view fileFailed;
};
constexpr MarkMessages kProtectMessages{"tamper protection: cannot list folder to protect",
                                        "tamper protection: failed to mark file read-only"};
constexpr MarkMessages kUnprotectMessages{"tamper protection: cannot list folder to unprotect",
                                          "tamper protection: failed to clear read-only mark"};

void markFolder(const std::string& dir, bool readOnly, platform::ReadOnlyMarker& marker, const log::Logger& log) {
  if (dir.empty()) return;
  const MarkMessages& msg = readOnly ? kProtectMessages : kUnprotectMessages;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) log.warn(msg.listFailed, {{"dir", dir}, {"error", ec.message()}});
    return;
  }
  for (const auto& entry : it) {
    std::error_code sec;
    auto status = entry.symlink_status(sec);
    // Folders are left alone, and so are links: marking one would mark whatever it points to.
    if (sec || !std::filesystem::is_regular_file(status)) continue;
    std::string path = entry.path().string();
    auto st = readOnly ? marker.mark(path) : marker.clear(path);
    if (!st) log.warn(msg.fileFailed, {{"path", path}, {"error", st.error()}});
  }
}

Status markFolders(const std::string& configDir, const std::string& stateDir, bool readOnly) {
  auto marker = readOnlyMarkerHook();
  auto log = logger();
  markFolder(configDir, readOnly, *marker, *log);
  markFolder(stateDir, readOnly, *marker, *log);
  return ok();
}

}  // namespace

void SetLogger(log::LoggerPtr l) { loggerSlot().set(l ? std::move(l) : log::New("info")); }

Status WriteRegBackup(const std::string& tamperProtection, const std::string& uninstallTokenHash) {
  auto reg = registryHook();
  if (auto st = reg->createKey(kRegistryKey); !st) return st;
  if (auto st = reg->setString(kRegistryKey, std::string(kValueTamperProtection), tamperProtection); !st) return st;
  if (auto st = reg->setString(kRegistryKey, std::string(kValueUninstallTokenHash), uninstallTokenHash); !st) {
    return st;
  }
  if (tamperProtection == kEnforceOn) {
    if (auto st = reg->setDWORD(kRegistryKey, std::string(kValueTamperEverActive), 1); !st) return st;
  }
  return ok();
}

RegState ReadRegBackup() {
  RegState out;
  auto values = registryHook()->readKey(kRegistryKey);
  if (!values) {
    out.KeyExists = true;
    out.ReadError = values.error();
    return out;
  }
  if (!*values) return out;
  out.KeyExists = true;
  const auto& kv = **values;
  out.TamperProtection = kv.getString(kValueTamperProtection).value_or("");
  out.UninstallTokenHash = kv.getString(kValueUninstallTokenHash).value_or("");
  auto ever = kv.getDWORD(kValueTamperEverActive);
  out.TamperEverActive = ever && *ever == 1;
  return out;
}

Status ClearRegBackup() { return registryHook()->deleteKey(kRegistryKey); }

Status Protect(const std::string& configDir, const std::string& stateDir) {
  return markFolders(configDir, stateDir, true);
}

Status Unprotect(const std::string& configDir, const std::string& stateDir) {
  return markFolders(configDir, stateDir, false);
}

}  // namespace torvane::tamper
