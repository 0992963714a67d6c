#include <windows.h>

#include "internal/base/win32_windows.hpp"
#include "internal/platform/namedmutex.hpp"

namespace torvane::platform {

std::string namedMutexDir() { return {}; }

Result<NamedMutex> createNamedMutex(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail(Error("invalid argument"));
  HANDLE h = ::CreateMutexW(nullptr, TRUE, win32::widen(name).c_str());
  if (h == nullptr) return fail(win32::systemError(fmt::format("create mutex {}", name), ::GetLastError()));
  const SysHandle handle = SysHandle::fromNative(reinterpret_cast<std::intptr_t>(h));
  if (::GetLastError() != ERROR_ALREADY_EXISTS) return NamedMutex{handle, false};
  // Someone else has a handle. A holder that died without releasing left the mutex
  // abandoned: the next wait takes it, and the lock is ours. Any other state counts as held,
  // also a mutex nobody owns just now (its other handle is a contender about to give up,
  // or this very thread, for which the wait would succeed as a recursive take).
  switch (::WaitForSingleObject(h, 0)) {
    case WAIT_ABANDONED: return NamedMutex{handle, false};
    case WAIT_OBJECT_0: ::ReleaseMutex(h); break;
    default: break;
  }
  return NamedMutex{handle, true};
}

void releaseNamedMutex(SysHandle handle) {
  if (!handle.valid() || handle.native() == 0) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle.native());
  // Fails harmlessly on a handle that never owned the mutex.
  ::ReleaseMutex(h);
  ::CloseHandle(h);
}

}  // namespace torvane::platform
