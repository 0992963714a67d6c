#include "internal/singleton/singleton.hpp"

#include <string>

#include "internal/platform/namedmutex.hpp"

namespace torvane::singleton {

void Lock::Release() {
  if (!handle_) return;
  platformRelease(*handle_);
  handle_.reset();
}

Result<Lock> Acquire(std::string_view name) {
  std::string full = "Global\\" + std::string(name);
  if (full.find('\0') != std::string::npos) {
    return fail(wrap("singleton: invalid name", Error("invalid argument")));
  }
  auto m = platform::createNamedMutex(full);
  if (!m) return fail(wrap("singleton: CreateMutex failed", m.error()));
  if (m->alreadyExists) {
    platform::releaseNamedMutex(m->handle);
    return fail(ErrAlreadyRunning);
  }
  return Lock(m->handle);
}

void platformRelease(platform::SysHandle handle) { platform::releaseNamedMutex(handle); }

}  // namespace torvane::singleton
