// Single-instance locks: a machine-wide named mutex held for the life of a program. The agent
// takes "Torvane-Daemon" in console mode; the desktop program uses its own name.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/platform/syshandle.hpp"

namespace torvane::singleton {

inline const Error ErrAlreadyRunning{"another instance is already running"};

// A held mutex. Releasing happens once: by Release() or, failing that, when the Lock ends.
class Lock {
 public:
  Lock() = default;
  explicit Lock(platform::SysHandle handle) : handle_(handle) {}
  ~Lock() { Release(); }
  Lock(Lock&& other) noexcept : handle_(std::exchange(other.handle_, std::nullopt)) {}
  Lock& operator=(Lock&& other) noexcept {
    if (this != &other) {
      Release();
      handle_ = std::exchange(other.handle_, std::nullopt);
    }
    return *this;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Releases and closes the mutex; again, or on an absent lock, does nothing.
  void Release();
  bool held() const { return handle_.has_value(); }

 private:
  std::optional<platform::SysHandle> handle_;
};

// Takes the global named mutex "Global\" + name. ErrAlreadyRunning when another holder has
// it; "singleton: invalid name: %w" for a name the system cannot hold; otherwise
// "singleton: CreateMutex failed: %w".
Result<Lock> Acquire(std::string_view name);

// Releases the mutex and closes its handle, ignoring both results.
void platformRelease(platform::SysHandle handle);

}  // namespace torvane::singleton
