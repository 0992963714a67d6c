// Read-only marks kept in memory, for tests that check who marked what.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "internal/base/mutex.hpp"
#include "internal/platform/readonly.hpp"

namespace torvane::platform {

class FakeReadOnlyMarker final : public ReadOnlyMarker {
 public:
  std::optional<Error> markError, clearError;

  Status mark(const std::string& path) override {
    MutexLock lk(mu_);
    if (markError) return fail(*markError);
    marked_.insert(path);
    return ok();
  }
  Status clear(const std::string& path) override {
    MutexLock lk(mu_);
    if (clearError) return fail(*clearError);
    marked_.erase(path);
    return ok();
  }
  Result<bool> isMarked(const std::string& path) override {
    MutexLock lk(mu_);
    return marked_.contains(path);
  }
  std::set<std::string> marked() {
    MutexLock lk(mu_);
    return marked_;
  }

 private:
  Mutex mu_;
  std::set<std::string> marked_ GUARDED_BY(mu_);
};

}  // namespace torvane::platform
