// User files kept in memory, keyed by "<uid>:<relPath>".
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/base/mutex.hpp"
#include "internal/platform/userfiles.hpp"

namespace torvane::platform {

class FakeUserFiles final : public UserFiles {
 public:
  std::optional<Error> writeError;

  Status write(const UserAccount& user, std::string_view relPath, std::string_view data, unsigned) override {
    MutexLock lk(mu_);
    if (writeError) return fail(*writeError);
    files_[keyOf(user, relPath)] = std::string(data);
    return ok();
  }
  Status remove(const UserAccount& user, std::string_view relPath) override {
    MutexLock lk(mu_);
    if (files_.erase(keyOf(user, relPath)) == 0) return fail(Error(std::string(relPath), ErrNotExist));
    return ok();
  }
  std::optional<std::string> get(const UserAccount& user, std::string_view relPath) {
    MutexLock lk(mu_);
    auto it = files_.find(keyOf(user, relPath));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }

 private:
  Mutex mu_;
  std::map<std::string, std::string> files_ GUARDED_BY(mu_);
  static std::string keyOf(const UserAccount& u, std::string_view rel) { return u.idText() + ":" + std::string(rel); }
};

}  // namespace torvane::platform
