// A registry in place of the Windows one: keys under the roots HKLM (the machine) and HKU
// (one hive per user, named by the user's id text), each key holding named string and DWORD
// values. Key and value names compare without regard to case, as on Windows. The store on
// this machine is a tree of owner-only files under the program-data root (a user's own
// values in a store in the user's home folder, see userRegistry), written atomically and
// serialised between processes.
//
// Key paths are written as on Windows: "HKLM\SOFTWARE\Torvane\TamperProtection",
// "HKU\1000\Software\Microsoft\Windows\CurrentVersion\Run". "HKCU\..." names the hive of the
// user the process runs as; the long forms HKEY_LOCAL_MACHINE, HKEY_USERS and
// HKEY_CURRENT_USER are accepted too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/platform/consoleuser.hpp"

namespace torvane::platform {

// A missing key or value (Windows' ERROR_FILE_NOT_FOUND).
inline const Error ErrRegistryNotFound{"The system cannot find the file specified."};
// A value of another type than asked for.
inline const Error ErrRegistryWrongType{"unexpected key value type"};

struct RegistryValue {
  enum class Type { String, DWORD, MultiString };
  std::string name;  // as first written
  Type type = Type::String;
  std::string str;
  uint32_t dword = 0;
  std::vector<std::string> multi;  // REG_MULTI_SZ

  static RegistryValue ofString(std::string name, std::string v) {
    return {std::move(name), Type::String, std::move(v), 0, {}};
  }
  static RegistryValue ofDWORD(std::string name, uint32_t v) { return {std::move(name), Type::DWORD, {}, v, {}}; }
  static RegistryValue ofMultiString(std::string name, std::vector<std::string> v) {
    return {std::move(name), Type::MultiString, {}, 0, std::move(v)};
  }
};

// The values of one key, as read at one moment.
struct RegistryKeyValues {
  std::vector<RegistryValue> values;
  const RegistryValue* find(std::string_view name) const;
  Result<std::string> getString(std::string_view name) const;
  Result<uint32_t> getDWORD(std::string_view name) const;
  Result<std::vector<std::string>> getMultiString(std::string_view name) const;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Creates the key and any missing parents; an existing key is left as it is.
  virtual Status createKey(std::string_view key) = 0;
  // The key's values, or nullopt when the key does not exist.
  virtual Result<std::optional<RegistryKeyValues>> readKey(std::string_view key) = 0;
  // Sets a value of an existing key (ErrRegistryNotFound otherwise), replacing any value of
  // that name whatever its type.
  virtual Status setValue(std::string_view key, const RegistryValue& value) = 0;
  // ErrRegistryNotFound when the key or the value does not exist.
  virtual Status deleteValue(std::string_view key, std::string_view name) = 0;
  // Deletes a key with its values; ErrRegistryNotFound when missing. A key with subkeys is
  // refused, as on Windows.
  virtual Status deleteKey(std::string_view key) = 0;
  // The names of the key's subkeys as first written, in the store's own stable order;
  // nullopt when the key does not exist.
  virtual Result<std::optional<std::vector<std::string>>> listSubkeys(std::string_view key) = 0;
  // A store of files takes away the key when it holds neither a value nor a subkey, then each
  // key above it while the same holds, and its own folders once nothing is left in them, so
  // that the removal of a value leaves no tree of empty folders behind. Nothing off that path
  // is looked at: the work is the same whatever else the store holds. The real registry's
  // keys are the system's: there nothing changes.
  virtual Status removeEmptyKeys(std::string_view key) {
    (void)key;
    return ok();
  }

  Status setString(std::string_view key, std::string name, std::string value) {
    return setValue(key, RegistryValue::ofString(std::move(name), std::move(value)));
  }
  Status setDWORD(std::string_view key, std::string name, uint32_t value) {
    return setValue(key, RegistryValue::ofDWORD(std::move(name), value));
  }
  Result<std::string> getString(std::string_view key, std::string_view name);
  Result<uint32_t> getDWORD(std::string_view key, std::string_view name);
};

// A key path split into its root ("HKLM" or "HKU") and lower-cased components, with HKCU
// resolved to HKU\<uid of the process>. Fails on an unknown root, empty components and
// components that cannot be folder names ("." "..", "/", NUL).
struct RegistryPath {
  std::vector<std::string> components;  // root first, all lower case
  std::string display;                  // as given
};
Result<RegistryPath> parseRegistryPath(std::string_view key);
// One key name in the form of RegistryPath's components.
std::string encodeRegistryComponent(std::string_view name);
// The hive HKCU stands for: the process user's id text (its SID on Windows).
std::string currentUserHiveName();

// The file-backed store rooted at folder (created 0700 on first write). On Windows, a store
// of its own inside the real registry, named by folder, under HKCU\Software\Torvane Stores.
std::shared_ptr<Registry> openFileRegistry(std::string folder);
// The machine's registry: programData()/Torvane/registry, looked up at every call; the real
// registry on Windows.
std::shared_ptr<Registry> machineRegistry();

// Where a user's own store lives, relative to the user's home folder.
inline constexpr std::string_view kUserRegistryFolder = ".config/Torvane/registry";
// How long all the calls made through one userRegistry object together wait for other holders
// of the store's lock. The user's own programs hold it for a few milliseconds at a time; a
// holder past this is no writer of ours, and the service acting for the user must not wait
// on it.
inline constexpr std::chrono::seconds kUserStoreLockWait{2};
// The user's hive (HKU\<user's id text>\...) in a store that belongs to the user: under the
// user's home folder, owner-only and owned by the user, so that the user's own programs keep
// their values there without any privilege. A process running as root (the service acting
// for the user at the console) reads and writes it with that user's rights alone, as the
// user's own program would. Keys outside that hive are refused. Whatever is below the home
// folder is the user's to change at any moment: no link there is followed, only regular files
// are opened (and never in a way that waits), and other holders of the store's lock are
// waited for kUserStoreLockWait at most, counted from the object's making, after which a
// call that finds the lock held fails: an object serves one operation, however many calls and
// locks it takes. On Windows the user's hive of the real registry.
std::shared_ptr<Registry> userRegistry(const UserAccount& user);

}  // namespace torvane::platform
