#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/fsuser_linux.hpp"
#include "internal/platform/paths.hpp"
#include "internal/platform/registry.hpp"
#include "internal/platform/syserror_linux.hpp"

namespace torvane::platform {
namespace {

// Each key is a folder named by its encoded path components; its values sit in the file
// ".values" inside it. Encoding keeps [a-z0-9_-], folds A-Z to lower case (names compare
// without case) and writes every other byte as %XX, so a key name can never be ".", "..",
// contain a separator, or collide with the values file.
constexpr std::string_view kValuesFile = ".values";
constexpr std::string_view kLockFile = ".lock";

// Holds an flock on the store's lock file, so that read-modify-write cycles of the agent and
// of a one-shot tool never interleave.
class StoreLock {
 public:
  StoreLock() = default;
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  Status acquire(const std::string& folder, bool exclusive) {
    std::string path = files::joinPath(folder, kLockFile);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail(osError(errno, "open {}", path));
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) return fail(osError(errno, "lock {}", path));
    }
    return ok();
  }

 private:
  int fd_ = -1;
};

const char* typeName(RegistryValue::Type t) {
  switch (t) {
    case RegistryValue::Type::String:
      return "REG_SZ";
    case RegistryValue::Type::DWORD:
      return "REG_DWORD";
    case RegistryValue::Type::MultiString:
      return "REG_MULTI_SZ";
  }
  return "REG_SZ";
}

std::string encodeValues(const std::string& display, const RegistryKeyValues& kv) {
  json::Json arr = json::Json::array();
  for (const auto& v : kv.values) {
    json::Json e = json::Json::object();
    e["name"] = v.name;
    e["type"] = typeName(v.type);
    if (v.type == RegistryValue::Type::String) {
      e["data"] = v.str;
    } else if (v.type == RegistryValue::Type::MultiString) {
      e["data"] = v.multi;
    } else {
      e["data"] = v.dword;
    }
    arr.push_back(std::move(e));
  }
  json::Json doc = json::Json::object();
  doc["key"] = display;
  doc["values"] = std::move(arr);
  return json::marshalIndent(doc, "", "  ");
}

Result<RegistryKeyValues> decodeValues(const std::string& path, std::string_view data) {
  auto damaged = [&](std::string_view why) { return failf("registry store {}: damaged: {}", path, why); };
  auto doc = json::parse(data);
  if (!doc) return damaged(doc.error().message());
  const json::Json& j = *doc;
  if (!j.is_object() || !j.contains("values") || !j["values"].is_array()) return damaged("no value list");
  RegistryKeyValues kv;
  for (const auto& e : j["values"]) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !e.contains("type") ||
        !e.contains("data")) {
      return damaged("malformed value");
    }
    RegistryValue v;
    v.name = e["name"].get<std::string>();
    const auto& type = e["type"];
    const auto& value = e["data"];
    if (type == "REG_SZ" && value.is_string()) {
      v.type = RegistryValue::Type::String;
      v.str = value.get<std::string>();
    } else if (type == "REG_DWORD" && value.is_number_integer() && value.get<int64_t>() >= 0 &&
               value.get<int64_t>() <= UINT32_MAX) {
      v.type = RegistryValue::Type::DWORD;
      v.dword = static_cast<uint32_t>(value.get<int64_t>());
    } else if (type == "REG_MULTI_SZ" && value.is_array() &&
               std::all_of(value.begin(), value.end(), [](const json::Json& x) { return x.is_string(); })) {
      v.type = RegistryValue::Type::MultiString;
      for (const auto& x : value) v.multi.push_back(x.get<std::string>());
    } else {
      return damaged(fmt::format("value {}: bad type or data", text::quote(v.name)));
    }
    kv.values.push_back(std::move(v));
  }
  return kv;
}

class FileRegistry final : public Registry {
 public:
  // parentMode: of the folders made above the store's own.
  explicit FileRegistry(std::string folder, mode_t parentMode = 0755)
      : folder_(std::move(folder)), parentMode_(parentMode) {}

  Status createKey(std::string_view key) override {
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    StoreLock lock;
    if (auto st = openStore(lock, true); !st) return st;
    // As on Windows, creating a key creates its missing parents as keys too (a root is not
    // a key of its own).
    std::string dir = files::joinPath(folder_, p->components[0]);
    for (size_t i = 1; i < p->components.size(); ++i) {
      dir = files::joinPath(dir, p->components[i]);
      if (auto st = files::mkdirAll(dir, 0700); !st) return fail(wrap("create registry key", st.error()));
      std::string values = files::joinPath(dir, kValuesFile);
      if (files::exists(values)) continue;
      if (auto st = writeValues(values, displayOf(*p, i), {}); !st) return st;
    }
    return ok();
  }

  Result<std::optional<RegistryKeyValues>> readKey(std::string_view key) override {
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    auto present = storeExists();
    if (!present) return fail(present.error());
    if (!*present) return std::optional<RegistryKeyValues>{};
    StoreLock lock;
    if (auto locked = lock.acquire(folder_, false); !locked) return fail(locked.error());
    auto kv = loadLocked(*p);
    if (!kv) {
      if (errors::is(kv.error(), ErrRegistryNotFound)) return std::optional<RegistryKeyValues>{};
      return fail(kv.error());
    }
    return std::optional<RegistryKeyValues>(std::move(*kv));
  }

  Status setValue(std::string_view key, const RegistryValue& value) override {
    return modify(key, [&](RegistryKeyValues& kv) -> Status {
      std::string want = text::toLower(value.name);
      for (auto& v : kv.values) {
        if (text::toLower(v.name) == want) {
          std::string keepName = v.name;
          v = value;
          v.name = keepName;
          return ok();
        }
      }
      kv.values.push_back(value);
      return ok();
    });
  }

  Status deleteValue(std::string_view key, std::string_view name) override {
    return modify(key, [&](RegistryKeyValues& kv) -> Status {
      std::string want = text::toLower(name);
      for (auto it = kv.values.begin(); it != kv.values.end(); ++it) {
        if (text::toLower(it->name) == want) {
          kv.values.erase(it);
          return ok();
        }
      }
      return fail(ErrRegistryNotFound);
    });
  }

  Result<std::optional<std::vector<std::string>>> listSubkeys(std::string_view key) override {
    using Names = std::optional<std::vector<std::string>>;
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    auto present = storeExists();
    if (!present) return fail(present.error());
    if (!*present || p->components.size() < 2) return Names{};
    StoreLock lock;
    if (auto locked = lock.acquire(folder_, false); !locked) return fail(locked.error());
    const std::string dir = dirOf(*p);
    if (!files::exists(files::joinPath(dir, kValuesFile))) return Names{};
    std::vector<std::pair<std::string, std::string>> found;  // folder name, name as written
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
      const std::string values = files::joinPath(entry.path().string(), kValuesFile);
      auto data = files::readFile(values, 4u << 20);
      if (!data) continue;  // not a key: a folder left by an interrupted delete
      // The folder's name is folded to lower case; the key's own record keeps its spelling.
      std::string name = entry.path().filename().string();
      if (auto doc = json::parse(*data); doc && doc->is_object() && (*doc)["key"].is_string()) {
        auto parts = text::split((*doc)["key"].get<std::string>(), "\\");
        if (!parts.empty() && encodeRegistryComponent(parts.back()) == name) name = parts.back();
      }
      found.emplace_back(entry.path().filename().string(), std::move(name));
    }
    if (ec) return fail(Error(fmt::format("list registry key {}: {}", p->display, ec.message())));
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found) names.push_back(std::move(f.second));
    return Names(std::move(names));
  }

  Status deleteKey(std::string_view key) override {
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    if (p->components.size() < 2) return failf("delete registry key {}: a root cannot be deleted", p->display);
    auto present = storeExists();
    if (!present) return fail(present.error());
    if (!*present) return fail(ErrRegistryNotFound);
    StoreLock lock;
    if (auto st = openStore(lock, true); !st) return st;
    std::string dir = dirOf(*p);
    if (!files::exists(files::joinPath(dir, kValuesFile))) return fail(ErrRegistryNotFound);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
        return failf("delete registry key {}: key has subkeys", p->display);
      }
    }
    if (auto st = files::remove(files::joinPath(dir, kValuesFile)); !st) {
      return fail(wrap("delete registry key", st.error()));
    }
    // Leftover temporary files of an interrupted write go with the key.
    std::filesystem::remove_all(dir, ec);
    return ok();
  }

 private:
  std::string folder_;
  mode_t parentMode_;

  // Only a store known not to exist holds no keys: one that cannot be looked at may hold any.
  Result<bool> storeExists() const {
    struct stat st {};
    if (::stat(folder_.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return fail(osError(errno, "open registry store {}", folder_));
  }

  Status openStore(StoreLock& lock, bool exclusive) {
    std::string parent = files::dirName(folder_);
    if (!files::exists(folder_)) {
      if (auto st = files::mkdirAll(parent, parentMode_); !st) return fail(wrap("create registry store", st.error()));
      if (auto st = files::mkdirAll(folder_, 0700); !st) return fail(wrap("create registry store", st.error()));
    }
    return lock.acquire(folder_, exclusive);
  }

  std::string dirOf(const RegistryPath& p) const {
    std::string dir = folder_;
    for (const auto& c : p.components) dir = files::joinPath(dir, c);
    return dir;
  }

  static std::string displayOf(const RegistryPath& p, size_t lastIndex) {
    auto parts = text::split(p.display, "\\");
    parts.resize(std::min(parts.size(), lastIndex + 1));
    return text::join(parts, "\\");
  }

  Result<RegistryKeyValues> loadLocked(const RegistryPath& p) {
    if (p.components.size() < 2) return fail(ErrRegistryNotFound);
    std::string path = files::joinPath(dirOf(p), kValuesFile);
    auto data = files::readFile(path, 4u << 20);
    if (!data) {
      if (errors::is(data.error(), ErrNotExist)) return fail(ErrRegistryNotFound);
      return fail(data.error());
    }
    return decodeValues(path, *data);
  }

  Status writeValues(const std::string& path, const std::string& display, const RegistryKeyValues& kv) {
    if (auto st = files::writeAtomic(path, encodeValues(display, kv), files::WriteOptions{.mode = 0600}); !st) {
      return fail(wrap("write registry key", st.error()));
    }
    return ok();
  }

  template <class F>
  Status modify(std::string_view key, F&& change) {
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    auto present = storeExists();
    if (!present) return fail(present.error());
    if (!*present) return fail(ErrRegistryNotFound);
    StoreLock lock;
    if (auto st = openStore(lock, true); !st) return st;
    auto kv = loadLocked(*p);
    if (!kv) return fail(kv.error());
    if (auto st = change(*kv); !st) return st;
    return writeValues(files::joinPath(dirOf(*p), kValuesFile), p->display, *kv);
  }
};

// One user's hive in the store of the user's own, used with the user's rights alone.
class UserHiveRegistry final : public Registry {
 public:
  explicit UserHiveRegistry(UserAccount user)
      : user_(std::move(user)),
        // Folders made in a home are its user's alone, as the desktop's conventions want.
        store_(files::joinPath(user_.home, kUserRegistryFolder), 0700) {}

  Status createKey(std::string_view key) override {
    return asUser(key, [&] { return store_.createKey(key); });
  }
  Result<std::optional<RegistryKeyValues>> readKey(std::string_view key) override {
    return asUser(key, [&] { return store_.readKey(key); });
  }
  Status setValue(std::string_view key, const RegistryValue& value) override {
    return asUser(key, [&] { return store_.setValue(key, value); });
  }
  Status deleteValue(std::string_view key, std::string_view name) override {
    return asUser(key, [&] { return store_.deleteValue(key, name); });
  }
  Status deleteKey(std::string_view key) override {
    return asUser(key, [&] { return store_.deleteKey(key); });
  }
  Result<std::optional<std::vector<std::string>>> listSubkeys(std::string_view key) override {
    return asUser(key, [&] { return store_.listSubkeys(key); });
  }

 private:
  UserAccount user_;
  FileRegistry store_;

  template <class F>
  auto asUser(std::string_view key, F&& op) -> decltype(op()) {
    if (user_.home.empty() || user_.home[0] != '/') return failf("user {}: no home folder", user_.name);
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    if (p->components.size() < 2 || p->components[0] != "hku" ||
        p->components[1] != encodeRegistryComponent(user_.idText())) {
      return failf("registry key {}: not in the hive of user {}", text::quote(key), user_.name);
    }
    UserFileRights rights;
    if (auto st = rights.assume(user_); !st) return fail(st.error());
    return op();
  }
};

}  // namespace

std::string currentUserHiveName() { return std::to_string(::geteuid()); }

std::shared_ptr<Registry> openFileRegistry(std::string folder) {
  return std::make_shared<FileRegistry>(std::move(folder));
}

std::shared_ptr<Registry> machineRegistry() {
  return openFileRegistry(agentDataPath(kRegistryFolder));
}

std::shared_ptr<Registry> userRegistry(const UserAccount& user) { return std::make_shared<UserHiveRegistry>(user); }

}  // namespace torvane::platform
