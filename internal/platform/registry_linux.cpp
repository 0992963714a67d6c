#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/fd.hpp"
#include "internal/base/files.hpp"
#include "internal/base/files_at.hpp"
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

// How long one operation may wait for other holders of a store's lock, all its calls and
// tries together, and when that wait ends.
struct LockBound {
  Duration wait;
  std::chrono::steady_clock::time_point deadline;

  bool passed() const { return std::chrono::steady_clock::now() >= deadline; }
  Error held(const std::string& path) const {
    return Error(fmt::format("lock {}: still held by another program after {}", path, text::formatDuration(wait)));
  }
};

// Holds an flock on the store's lock file, so that read-modify-write cycles of the agent and
// of a one-shot tool never interleave.
class StoreLock {
 public:
  // With a bound, another holder past its deadline is an error rather than a wait.
  Status acquire(int storeDir, const std::string& path, bool exclusive, const std::optional<LockBound>& bound) {
    auto fd = files::openRegularAt(storeDir, std::string(kLockFile), path, O_RDWR | O_CREAT, 0600);
    if (!fd) return fail(fd.error());
    fd_ = std::move(*fd);
    const int op = exclusive ? LOCK_EX : LOCK_SH;
    for (;;) {
      if (::flock(fd_.get(), bound ? op | LOCK_NB : op) == 0) return ok();
      if (errno == EINTR) continue;
      if (!bound || errno != EWOULDBLOCK) return fail(osError(errno, "lock {}", path));
      if (bound->passed()) return fail(bound->held(path));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The lock file was unlinked while this waited for it: the store it guarded is gone.
  bool orphaned() const {
    struct stat st {};
    return ::fstat(fd_.get(), &st) == 0 && st.st_nlink == 0;
  }

 private:
  Fd fd_;  // closing it releases the lock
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

// Where a store's folder is: `base`, taken as named (and made with its missing parents when
// baseMode is set), then the folders `below` it, each opened without following a link and
// made owner-only when missing. The last `owned` of them are the store's own, and go once
// nothing is left in them.
struct StoreSite {
  std::string base;
  mode_t baseMode = 0;  // 0: the base must exist
  std::vector<std::string> below;
  size_t owned = 1;
  // How long the calls made through one opening of the store wait, all together, for other
  // holders of its lock; nullopt: as long as those holders keep it.
  std::optional<Duration> lockWait;
};

// True when `fine` holds for every entry of the folder. Reads no further than the first entry
// it does not hold for, so that the answer for a folder that is not what we left costs the
// same whatever else is piled up in it.
template <class F>
bool everyEntryIs(int dirFd, F&& fine) {
  // readdir consumes the descriptor it is given: a copy of the caller's, read from the top.
  const int dupFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return false;
  DIR* dir = ::fdopendir(dupFd);
  if (dir == nullptr) {
    ::close(dupFd);
    return false;
  }
  ::rewinddir(dir);
  bool all = true;
  while (dirent* ent = ::readdir(dir)) {
    const std::string_view entry = ent->d_name;
    if (entry == "." || entry == "..") continue;
    if (!fine(entry)) {
      all = false;
      break;
    }
  }
  ::closedir(dir);
  return all;
}

class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(StoreSite site) : site_(std::move(site)), folder_(site_.base) {
    for (const auto& name : site_.below) folder_ = files::joinPath(folder_, name);
    if (site_.lockWait) lockBound_ = LockBound{*site_.lockWait, std::chrono::steady_clock::now() + *site_.lockWait};
  }

  Status createKey(std::string_view key) override {
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    auto store = lockStore(true, true);
    if (!store) return fail(store.error());
    // As on Windows, creating a key creates its missing parents as keys too (a root is not
    // a key of its own).
    Fd dir;
    int at = (*store)->dir();
    std::string path = folder_;
    for (size_t i = 0; i < p->components.size(); ++i) {
      path = files::joinPath(path, p->components[i]);
      auto next = files::openFolderAt(at, p->components[i], path, true);
      if (!next) return fail(wrap("create registry key", next.error()));
      dir = std::move(*next);
      at = dir.get();
      if (i == 0) continue;
      if (hasValuesFile(at)) continue;
      if (auto st = writeValues(at, files::joinPath(path, kValuesFile), displayOf(*p, i), {}); !st) return st;
    }
    return ok();
  }

  Result<std::optional<RegistryKeyValues>> readKey(std::string_view key) override {
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    auto store = lockStore(false, false);
    if (!store) return fail(store.error());
    if (!*store) return std::optional<RegistryKeyValues>{};
    auto kv = loadLocked((*store)->dir(), *p);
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
    if (p->components.size() < 2) return Names{};
    auto store = lockStore(false, false);
    if (!store) return fail(store.error());
    if (!*store) return Names{};
    auto dir = openKeyLocked((*store)->dir(), *p, p->components.size());
    if (!dir) return notFoundAs<Result<Names>>(dir.error(), Names{});
    if (!hasValuesFile(dir->get())) return Names{};
    auto entries = files::folderEntriesAt(dir->get(), dirOf(*p));
    if (!entries) return fail(wrap(fmt::format("list registry key {}", p->display), entries.error()));
    std::vector<std::pair<std::string, std::string>> found;  // folder name, name as written
    for (const auto& entry : *entries) {
      if (!files::isFolderAt(dir->get(), entry)) continue;
      const std::string childPath = files::joinPath(dirOf(*p), entry);
      auto child = files::openFolderAt(dir->get(), entry, childPath, false);
      if (!child) continue;
      auto data = files::readRegularFileAt(child->get(), std::string(kValuesFile),
                                           files::joinPath(childPath, kValuesFile), kMaxValuesFile);
      if (!data) continue;  // not a key: a folder left by an interrupted delete
      // The folder's name is folded to lower case; the key's own record keeps its spelling.
      std::string name = entry;
      if (auto doc = json::parse(*data); doc && doc->is_object() && (*doc)["key"].is_string()) {
        auto parts = text::split((*doc)["key"].get<std::string>(), "\\");
        if (!parts.empty() && encodeRegistryComponent(parts.back()) == name) name = parts.back();
      }
      found.emplace_back(entry, std::move(name));
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found) names.push_back(std::move(f.second));
    return Names(std::move(names));
  }

  Status deleteKey(std::string_view key) override {
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    if (p->components.size() < 2) return failf("delete registry key {}: a root cannot be deleted", p->display);
    auto store = lockStore(false, true);
    if (!store) return fail(store.error());
    if (!*store) return fail(ErrRegistryNotFound);
    auto parent = openKeyLocked((*store)->dir(), *p, p->components.size() - 1);
    if (!parent) return notFoundAs<Status>(parent.error(), fail(ErrRegistryNotFound));
    const std::string& name = p->components.back();
    auto dir = files::openFolderAt(parent->get(), name, dirOf(*p), false);
    if (!dir) return notFoundAs<Status>(dir.error(), fail(ErrRegistryNotFound));
    if (!hasValuesFile(dir->get())) return fail(ErrRegistryNotFound);
    auto entries = files::folderEntriesAt(dir->get(), dirOf(*p));
    if (!entries) return fail(wrap("delete registry key", entries.error()));
    for (const auto& entry : *entries) {
      if (files::isFolderAt(dir->get(), entry)) return failf("delete registry key {}: key has subkeys", p->display);
    }
    if (::unlinkat(dir->get(), kValuesFile.data(), 0) != 0) {
      return fail(wrap("delete registry key", osError(errno, "remove {}", valuesPathOf(*p))));
    }
    // Leftover temporary files of an interrupted write go with the key.
    for (const auto& entry : *entries) ::unlinkat(dir->get(), entry.c_str(), 0);
    ::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR);
    return ok();
  }

  Status removeEmptyKeys(std::string_view key) override {
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    auto store = lockStore(false, true);
    if (!store) return fail(store.error());
    if (!*store) return ok();
    const int storeDir = (*store)->dir();
    // The key's folder and those above it, as far down as they are there; nothing else of the
    // store is looked at.
    std::vector<Fd> chain;
    std::vector<std::string> paths;
    std::string path = folder_;
    for (const auto& name : p->components) {
      path = files::joinPath(path, name);
      auto next = files::openFolderAt(chain.empty() ? storeDir : chain.back().get(), name, path, false);
      if (!next) break;
      chain.push_back(std::move(*next));
      paths.push_back(path);
    }
    for (size_t i = chain.size(); i-- > 0;) {
      const int keyDir = chain[i].get();
      const bool empty = everyEntryIs(keyDir, [&](std::string_view entry) {
        if (entry != kValuesFile) return false;
        auto kv = loadAt(keyDir, files::joinPath(paths[i], kValuesFile));
        return kv && kv->values.empty();
      });
      if (!empty) return ok();
      if (::unlinkat(keyDir, kValuesFile.data(), 0) != 0 && errno != ENOENT) return ok();
      if (::unlinkat(i == 0 ? storeDir : chain[i - 1].get(), p->components[i].c_str(), AT_REMOVEDIR) != 0) return ok();
    }
    if (!everyEntryIs(storeDir, [](std::string_view entry) { return entry == kLockFile; })) return ok();
    // Nothing but the lock is left: the store goes, and then the folders it made above itself
    // while nothing else is in them. A program waiting for the lock meanwhile finds its lock
    // file unlinked and opens the store anew.
    ::unlinkat(storeDir, kLockFile.data(), 0);
    const auto& folders = (*store)->folders;
    for (size_t i = 0; i < site_.owned && i < site_.below.size(); ++i) {
      const size_t at = site_.below.size() - i;  // folders[at] is below[at - 1]
      if (::unlinkat(folders[at - 1].get(), site_.below[at - 1].c_str(), AT_REMOVEDIR) != 0) break;
    }
    return ok();
  }

 private:
  static constexpr size_t kMaxValuesFile = 4u << 20;

  // The store's folders from the base down, held open, and its lock.
  struct OpenStore {
    std::vector<Fd> folders;
    StoreLock lock;
    int dir() const { return folders.back().get(); }
  };

  StoreSite site_;
  std::string folder_;
  std::optional<LockBound> lockBound_;  // one for every call made through this opening

  // The store's folders, each opened without following a link below the base; ErrNotExist in
  // the chain when one is missing and create is not set. Only a store known not to exist
  // holds no keys: one that cannot be looked at may hold any.
  Result<std::vector<Fd>> openFolders(bool create) const {
    if (create && site_.baseMode != 0) {
      if (auto st = files::mkdirAll(site_.base, site_.baseMode); !st) {
        return fail(wrap("create registry store", st.error()));
      }
    }
    std::vector<Fd> folders;
    folders.emplace_back(::open(site_.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folders.back().valid()) return fail(osError(errno, "open registry store {}", site_.base));
    std::string path = site_.base;
    for (const auto& name : site_.below) {
      path = files::joinPath(path, name);
      auto next = files::openFolderAt(folders.back().get(), name, path, create);
      if (!next) return fail(wrap(create ? "create registry store" : "open registry store", next.error()));
      folders.push_back(std::move(*next));
    }
    return folders;
  }

  // The store, opened and locked; nullopt when there is none and create is not set.
  // With a bound, the tries end by its deadline: a lock file that another program holds and
  // then replaces (or takes away) each time is a lock held, however often it is opened anew.
  Result<std::optional<OpenStore>> lockStore(bool create, bool exclusive) const {
    const std::string lockPath = files::joinPath(folder_, kLockFile);
    for (int attempt = 0;; ++attempt) {
      if (!lockBound_ && attempt == 3) return failf("registry store {}: removed each time it was opened", folder_);
      if (attempt > 0 && lockBound_) {
        if (lockBound_->passed()) return fail(lockBound_->held(lockPath));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      auto folders = openFolders(create);
      if (!folders && create) return fail(folders.error());
      if (!folders) return notFoundAs<Result<std::optional<OpenStore>>>(folders.error(), std::optional<OpenStore>{});
      OpenStore store{std::move(*folders), {}};
      auto locked = store.lock.acquire(store.dir(), lockPath, exclusive, lockBound_);
      // The store was emptied and taken away while this waited (see removeEmptyKeys).
      if ((!locked && errors::is(locked.error(), ErrNotExist)) || (locked && store.lock.orphaned())) continue;
      if (!locked) return fail(locked.error());
      return std::optional<OpenStore>(std::move(store));
    }
  }

  // A missing folder or file as the given answer, any other error as itself.
  template <class R>
  static R notFoundAs(const Error& err, R missing) {
    if (errors::is(err, ErrNotExist)) return missing;
    return fail(err);
  }

  static bool hasValuesFile(int keyDir) {
    struct stat st {};
    return ::fstatat(keyDir, kValuesFile.data(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // The folder of the key path's first `depth` components (at least one), never through a
  // link; ErrNotExist when it is missing.
  Result<Fd> openKeyLocked(int storeDir, const RegistryPath& p, size_t depth) const {
    Fd dir;
    int at = storeDir;
    std::string path = folder_;
    for (size_t i = 0; i < depth; ++i) {
      path = files::joinPath(path, p.components[i]);
      auto next = files::openFolderAt(at, p.components[i], path, false);
      if (!next) return fail(next.error());
      dir = std::move(*next);
      at = dir.get();
    }
    return dir;
  }

  std::string dirOf(const RegistryPath& p) const {
    std::string dir = folder_;
    for (const auto& c : p.components) dir = files::joinPath(dir, c);
    return dir;
  }
  std::string valuesPathOf(const RegistryPath& p) const { return files::joinPath(dirOf(p), kValuesFile); }

  static std::string displayOf(const RegistryPath& p, size_t lastIndex) {
    auto parts = text::split(p.display, "\\");
    parts.resize(std::min(parts.size(), lastIndex + 1));
    return text::join(parts, "\\");
  }

  static Result<RegistryKeyValues> loadAt(int keyDir, const std::string& path) {
    auto data = files::readRegularFileAt(keyDir, std::string(kValuesFile), path, kMaxValuesFile);
    if (!data) return notFoundAs<Result<RegistryKeyValues>>(data.error(), fail(ErrRegistryNotFound));
    return decodeValues(path, *data);
  }

  Result<RegistryKeyValues> loadLocked(int storeDir, const RegistryPath& p) const {
    if (p.components.size() < 2) return fail(ErrRegistryNotFound);
    auto dir = openKeyLocked(storeDir, p, p.components.size());
    if (!dir) return notFoundAs<Result<RegistryKeyValues>>(dir.error(), fail(ErrRegistryNotFound));
    return loadAt(dir->get(), valuesPathOf(p));
  }

  static Status writeValues(int keyDir, const std::string& path, const std::string& display,
                            const RegistryKeyValues& kv) {
    if (auto st = files::writeAtomicAt(keyDir, std::string(kValuesFile), path, encodeValues(display, kv),
                                       files::WriteOptions{.mode = 0600});
        !st) {
      return fail(wrap("write registry key", st.error()));
    }
    return ok();
  }

  template <class F>
  Status modify(std::string_view key, F&& change) {
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    if (p->components.size() < 2) return fail(ErrRegistryNotFound);
    auto store = lockStore(false, true);
    if (!store) return fail(store.error());
    if (!*store) return fail(ErrRegistryNotFound);
    auto dir = openKeyLocked((*store)->dir(), *p, p->components.size());
    if (!dir) return notFoundAs<Status>(dir.error(), fail(ErrRegistryNotFound));
    auto kv = loadAt(dir->get(), valuesPathOf(*p));
    if (!kv) return fail(kv.error());
    if (auto st = change(*kv); !st) return st;
    return writeValues(dir->get(), valuesPathOf(*p), p->display, *kv);
  }
};

// One user's hive in the store of the user's own, used with the user's rights alone.
class UserHiveRegistry final : public Registry {
 public:
  explicit UserHiveRegistry(UserAccount user) : user_(std::move(user)), store_(siteOf(user_)) {}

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
  Status removeEmptyKeys(std::string_view key) override {
    return asUser(key, [&] { return store_.removeEmptyKeys(key); });
  }

 private:
  UserAccount user_;
  FileRegistry store_;

  // Everything below the home folder is the user's to change at any moment: no link there is
  // followed, and a holder of the store's lock is waited for only briefly. Of the folders on
  // the way, .config is the desktop's, shared with every other program.
  static StoreSite siteOf(const UserAccount& user) {
    return StoreSite{.base = user.home,
                     .baseMode = 0,
                     .below = text::split(kUserRegistryFolder, "/"),
                     .owned = 2,
                     .lockWait = kUserStoreLockWait};
  }

  template <class F>
  auto withUsersRights(F&& op) -> decltype(op()) {
    if (user_.home.empty() || user_.home[0] != '/') return failf("user {}: no home folder", user_.name);
    UserFileRights rights;
    if (auto st = rights.assume(user_); !st) return fail(st.error());
    return op();
  }

  template <class F>
  auto asUser(std::string_view key, F&& op) -> decltype(op()) {
    if (user_.home.empty() || user_.home[0] != '/') return failf("user {}: no home folder", user_.name);
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    if (p->components.size() < 2 || p->components[0] != "hku" ||
        p->components[1] != encodeRegistryComponent(user_.idText())) {
      return failf("registry key {}: not in the hive of user {}", text::quote(key), user_.name);
    }
    return withUsersRights(std::forward<F>(op));
  }
};

}  // namespace

std::string currentUserHiveName() { return std::to_string(::geteuid()); }

std::shared_ptr<Registry> openFileRegistry(std::string folder) {
  // The machine's folders are root's alone: its base is taken as named, and nothing else
  // waits on its lock for long.
  return std::make_shared<FileRegistry>(StoreSite{.base = files::dirName(folder),
                                                  .baseMode = 0755,
                                                  .below = {files::baseName(folder)},
                                                  .owned = 1,
                                                  .lockWait = std::nullopt});
}

std::shared_ptr<Registry> machineRegistry() {
  return openFileRegistry(agentDataPath(kRegistryFolder));
}

std::shared_ptr<Registry> userRegistry(const UserAccount& user) { return std::make_shared<UserHiveRegistry>(user); }

}  // namespace torvane::platform
