#include "internal/platform/registry.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/base/win32_windows.hpp"

namespace torvane::platform {
namespace {

// Where openFileRegistry keeps the stores named by a folder: the process user's own hive,
// which needs no administrator.
constexpr std::string_view kStoresKey = "Software\\Torvane Stores";
// Always the 64-bit view, so a key written here is the one every other program reads.
constexpr REGSAM kView = KEY_WOW64_64KEY;

using Key = win32::RegKey;

Error registryError(std::string_view what, const RegistryPath& p, LSTATUS rc) {
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ErrRegistryNotFound;
  return wrap(fmt::format("{} {}", what, p.display), win32::systemError("registry", static_cast<DWORD>(rc)));
}

class SystemRegistry final : public Registry {
 public:
  // base: the subkey of HKCU every path goes under, or empty for the paths as given.
  explicit SystemRegistry(std::string base) : base_(std::move(base)) {}

  Status createKey(std::string_view key) override {
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    auto [root, sub] = target(*p);
    if (sub.empty()) return ok();  // a root exists already
    Key h;
    const LSTATUS rc = ::RegCreateKeyExW(root, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | kView,
                                         nullptr, h.out(), nullptr);
    if (rc != ERROR_SUCCESS) return fail(registryError("create registry key", *p, rc));
    return ok();
  }

  Result<std::optional<RegistryKeyValues>> readKey(std::string_view key) override {
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    Key h;
    if (LSTATUS rc = open(*p, KEY_QUERY_VALUE, h); rc != ERROR_SUCCESS) {
      if (rc == ERROR_FILE_NOT_FOUND) return std::optional<RegistryKeyValues>{};
      return fail(registryError("read registry key", *p, rc));
    }
    DWORD count = 0, maxName = 0, maxData = 0;
    LSTATUS rc = ::RegQueryInfoKeyW(h.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxName,
                                    &maxData, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return fail(registryError("read registry key", *p, rc));
    RegistryKeyValues kv;
    std::wstring name(maxName + 1, L'\0');
    // Room for a terminator the stored data may lack.
    std::vector<BYTE> data(maxData + 2 * sizeof(wchar_t));
    for (DWORD i = 0; i < count; ++i) {
      DWORD nameLen = static_cast<DWORD>(name.size());
      DWORD dataLen = static_cast<DWORD>(data.size() - 2 * sizeof(wchar_t));
      DWORD type = 0;
      std::fill(data.begin(), data.end(), 0);
      rc = ::RegEnumValueW(h.get(), i, name.data(), &nameLen, nullptr, &type, data.data(), &dataLen);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) return fail(registryError("read registry key", *p, rc));
      std::string valueName = win32::narrow(std::wstring_view(name.data(), nameLen));
      const auto* chars = reinterpret_cast<const wchar_t*>(data.data());
      switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
          kv.values.push_back(RegistryValue::ofString(std::move(valueName), win32::narrow(chars)));
          break;
        case REG_DWORD: {
          uint32_t v = 0;
          std::memcpy(&v, data.data(), std::min<size_t>(dataLen, sizeof v));
          kv.values.push_back(RegistryValue::ofDWORD(std::move(valueName), v));
          break;
        }
        case REG_MULTI_SZ: {
          std::vector<std::string> items;
          for (const wchar_t* s = chars; *s != L'\0'; s += wcslen(s) + 1) items.push_back(win32::narrow(s));
          kv.values.push_back(RegistryValue::ofMultiString(std::move(valueName), std::move(items)));
          break;
        }
        default:
          break;  // types this program never writes
      }
    }
    return std::optional<RegistryKeyValues>(std::move(kv));
  }

  Status setValue(std::string_view key, const RegistryValue& value) override {
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    Key h;
    if (LSTATUS rc = open(*p, KEY_SET_VALUE, h); rc != ERROR_SUCCESS) return fail(registryError("set registry value", *p, rc));
    const std::wstring name = win32::widen(value.name);
    std::vector<BYTE> bytes;
    DWORD type = REG_SZ;
    auto appendText = [&](std::string_view s) {
      const std::wstring w = win32::widen(s);
      const auto* b = reinterpret_cast<const BYTE*>(w.c_str());
      bytes.insert(bytes.end(), b, b + (w.size() + 1) * sizeof(wchar_t));
    };
    switch (value.type) {
      case RegistryValue::Type::String:
        appendText(value.str);
        break;
      case RegistryValue::Type::DWORD: {
        type = REG_DWORD;
        const auto* b = reinterpret_cast<const BYTE*>(&value.dword);
        bytes.assign(b, b + sizeof value.dword);
        break;
      }
      case RegistryValue::Type::MultiString:
        type = REG_MULTI_SZ;
        for (const auto& s : value.multi) appendText(s);
        bytes.insert(bytes.end(), sizeof(wchar_t), 0);
        break;
    }
    const LSTATUS rc = ::RegSetValueExW(h.get(), name.c_str(), 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    if (rc != ERROR_SUCCESS) return fail(registryError("set registry value", *p, rc));
    return ok();
  }

  Status deleteValue(std::string_view key, std::string_view name) override {
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    Key h;
    LSTATUS rc = open(*p, KEY_SET_VALUE, h);
    if (rc == ERROR_SUCCESS) rc = ::RegDeleteValueW(h.get(), win32::widen(name).c_str());
    if (rc != ERROR_SUCCESS) return fail(registryError("delete registry value", *p, rc));
    return ok();
  }

  Status deleteKey(std::string_view key) override {
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    auto [root, sub] = target(*p);
    if (p->components.size() < 2) return failf("delete registry key {}: a root cannot be deleted", p->display);
    // RegDeleteKeyExW refuses a key with subkeys too, but says only "access denied".
    Key h;
    LSTATUS rc = open(*p, KEY_QUERY_VALUE, h);
    DWORD subkeys = 0;
    if (rc == ERROR_SUCCESS) {
      rc = ::RegQueryInfoKeyW(h.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
    }
    if (rc != ERROR_SUCCESS) return fail(registryError("delete registry key", *p, rc));
    if (subkeys > 0) return failf("delete registry key {}: key has subkeys", p->display);
    rc = ::RegDeleteKeyExW(root, sub.c_str(), kView, 0);
    if (rc != ERROR_SUCCESS) return fail(registryError("delete registry key", *p, rc));
    return ok();
  }

  Result<std::optional<std::vector<std::string>>> listSubkeys(std::string_view key) override {
    using Names = std::optional<std::vector<std::string>>;
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    Key h;
    if (LSTATUS rc = open(*p, KEY_ENUMERATE_SUB_KEYS, h); rc != ERROR_SUCCESS) {
      if (rc == ERROR_FILE_NOT_FOUND) return Names{};
      return fail(registryError("list registry key", *p, rc));
    }
    std::vector<std::string> names;
    // Key names are at most 255 characters.
    std::wstring name(256, L'\0');
    for (DWORD i = 0;; ++i) {
      DWORD len = static_cast<DWORD>(name.size());
      const LSTATUS rc = ::RegEnumKeyExW(h.get(), i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) return fail(registryError("list registry key", *p, rc));
      names.push_back(win32::narrow(std::wstring_view(name.data(), len)));
    }
    return Names(std::move(names));
  }

 private:
  std::string base_;

  // The predefined key and the subkey path below it, in the caller's own spelling.
  std::pair<HKEY, std::wstring> target(const RegistryPath& p) const {
    auto parts = text::split(p.display, "\\");
    std::vector<std::string> rest(parts.begin() + 1, parts.end());
    HKEY root = p.components[0] == "hklm" ? HKEY_LOCAL_MACHINE : HKEY_USERS;
    if (!base_.empty()) {
      rest.insert(rest.begin(), p.components[0] == "hklm" ? "HKLM" : "HKU");
      rest.insert(rest.begin(), base_);
      root = HKEY_CURRENT_USER;
    }
    return {root, win32::widen(text::join(rest, "\\"))};
  }

  LSTATUS open(const RegistryPath& p, REGSAM access, Key& h) const {
    auto [root, sub] = target(p);
    return ::RegOpenKeyExW(root, sub.empty() ? nullptr : sub.c_str(), 0, access | kView, h.out());
  }
};

}  // namespace

std::string currentUserHiveName() {
  auto sid = win32::currentUserSid();
  return sid ? *sid : std::string("S-1-0-0");
}

std::shared_ptr<Registry> openFileRegistry(std::string folder) {
  // A folder's store is named by a hash of its path (FNV-1a, stable between builds): paths
  // hold characters and lengths that key names may not.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : folder) hash = (hash ^ c) * 0x100000001b3ULL;
  return std::make_shared<SystemRegistry>(fmt::format("{}\\{:016x}", kStoresKey, hash));
}

std::shared_ptr<Registry> machineRegistry() { return std::make_shared<SystemRegistry>(""); }

// The user's hive is HKU\<sid> of the real registry, the user's own already.
std::shared_ptr<Registry> userRegistry(const UserAccount&) { return machineRegistry(); }

}  // namespace torvane::platform
