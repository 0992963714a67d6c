// Machine-wide named mutexes for single-instance locks (Windows' CreateMutex with initial
// ownership; on Windows that is what they are). On this machine a mutex is an flock on a lock file: the lock is held while the
// handle is open and goes away with the process, as a kernel mutex does.
//
// Where the lock files live: for root, under programData()/Torvane/locks when PROGRAMDATA is
// set, so a test's or a demo's agent never meets the machine's own, else in /run/torvane
// (cleared at boot, like kernel objects). For anyone else, under programData()/Torvane/locks
// when PROGRAMDATA is set and the user can write there; else $XDG_RUNTIME_DIR/torvane when the
// session has a runtime folder (a desktop program beside a root agent's program-data folder);
// else programData()/Torvane/locks.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/platform/syshandle.hpp"

namespace torvane::platform {

struct NamedMutex {
  SysHandle handle;
  // Another holder had the mutex (Windows' ERROR_ALREADY_EXISTS); the handle is then still
  // returned and must be closed, as on Windows.
  bool alreadyExists = false;
};

// Creates or opens the named mutex and tries to take it. Names are Windows names:
// "Global\Torvane-Daemon" and "Torvane-Daemon" name the same lock here (the machine has one
// namespace). A name with a NUL byte fails with an error whose text is "invalid argument".
Result<NamedMutex> createNamedMutex(std::string_view name);
// Releases the mutex and closes its handle; errors are ignored, as the caller cannot act on
// them.
void releaseNamedMutex(SysHandle handle);
// The folder of the lock files (see above). Windows' mutexes are kernel objects: empty there.
std::string namedMutexDir();

}  // namespace torvane::platform
