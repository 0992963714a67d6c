// An in-memory registry for tests, with failures that can be injected per operation.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "internal/base/mutex.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/registry.hpp"

namespace torvane::platform {

class FakeRegistry final : public Registry {
 public:
  std::optional<Error> createError, readError, setError, deleteError;

  Status createKey(std::string_view key) override {
    MutexLock lk(mu_);
    if (createError) return fail(*createError);
    auto id = idOf(key);
    if (!id) return fail(id.error());
    keys_.try_emplace(*id);
    spelling_.try_emplace(*id, text::split(key, "\\").back());
    return ok();
  }

  Result<std::optional<RegistryKeyValues>> readKey(std::string_view key) override {
    MutexLock lk(mu_);
    if (readError) return fail(*readError);
    auto id = idOf(key);
    if (!id) return fail(id.error());
    auto it = keys_.find(*id);
    if (it == keys_.end()) return std::optional<RegistryKeyValues>{};
    return std::optional<RegistryKeyValues>(it->second);
  }

  Status setValue(std::string_view key, const RegistryValue& value) override {
    MutexLock lk(mu_);
    if (setError) return fail(*setError);
    auto kv = findLocked(key);
    if (!kv) return fail(kv.error());
    for (auto& v : (*kv)->values) {
      if (text::toLower(v.name) == text::toLower(value.name)) {
        std::string name = v.name;
        v = value;
        v.name = name;
        return ok();
      }
    }
    (*kv)->values.push_back(value);
    return ok();
  }

  Status deleteValue(std::string_view key, std::string_view name) override {
    MutexLock lk(mu_);
    if (deleteError) return fail(*deleteError);
    auto kv = findLocked(key);
    if (!kv) return fail(kv.error());
    auto& vals = (*kv)->values;
    for (auto it = vals.begin(); it != vals.end(); ++it) {
      if (text::toLower(it->name) == text::toLower(name)) {
        vals.erase(it);
        return ok();
      }
    }
    return fail(ErrRegistryNotFound);
  }

  Status deleteKey(std::string_view key) override {
    MutexLock lk(mu_);
    if (deleteError) return fail(*deleteError);
    auto id = idOf(key);
    if (!id) return fail(id.error());
    if (keys_.erase(*id) == 0) return fail(ErrRegistryNotFound);
    spelling_.erase(*id);
    return ok();
  }

  Result<std::optional<std::vector<std::string>>> listSubkeys(std::string_view key) override {
    using Names = std::optional<std::vector<std::string>>;
    MutexLock lk(mu_);
    if (readError) return fail(*readError);
    auto id = idOf(key);
    if (!id) return fail(id.error());
    // A key's parents exist as keys, as on Windows, though only the key itself was made here.
    const std::string prefix = *id + "\\";
    std::set<std::string> children;
    for (const auto& [k, _] : keys_) {
      if (k.starts_with(prefix)) children.insert(k.substr(0, k.find('\\', prefix.size())));
    }
    if (!keys_.contains(*id) && children.empty()) return Names{};
    std::vector<std::string> names;
    for (const auto& child : children) {
      auto spelled = spelling_.find(child);
      names.push_back(spelled == spelling_.end() ? child.substr(prefix.size()) : spelled->second);
    }
    return Names(std::move(names));
  }

  bool hasKey(std::string_view key) {
    MutexLock lk(mu_);
    auto id = idOf(key);
    return id && keys_.contains(*id);
  }

 private:
  Mutex mu_;
  std::map<std::string, RegistryKeyValues> keys_ GUARDED_BY(mu_);
  // Each key's own name as first written.
  std::map<std::string, std::string> spelling_ GUARDED_BY(mu_);

  static Result<std::string> idOf(std::string_view key) {
    auto p = parseRegistryPath(key);
    if (!p) return fail(p.error());
    return text::join(p->components, "\\");
  }

  Result<RegistryKeyValues*> findLocked(std::string_view key) REQUIRES(mu_) {
    auto id = idOf(key);
    if (!id) return fail(id.error());
    auto it = keys_.find(*id);
    if (it == keys_.end()) return fail(ErrRegistryNotFound);
    return &it->second;
  }
};

}  // namespace torvane::platform
