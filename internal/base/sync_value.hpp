// A value read and replaced whole under a lock of its own, for package-wide settings such as
// a component's logger: readers get a copy, so nothing is held while they use it.
#pragma once

#include <utility>

#include "internal/base/mutex.hpp"

namespace torvane {

template <class T>
class SyncValue {
 public:
  explicit SyncValue(T value = T{}) : value_(std::move(value)) {}
  SyncValue(const SyncValue&) = delete;
  SyncValue& operator=(const SyncValue&) = delete;

  T get() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return value_;
  }
  void set(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable Mutex mu_;
  T value_ GUARDED_BY(mu_);
};

}  // namespace torvane
