// The last step of writeAtomic on every system, shared by its implementations.
#pragma once

#include <string>

#include "internal/base/files.hpp"

namespace torvane::files {

// Renames tmp over path through renameHook, retrying (after opts.retryDelay, doubling, up to
// opts.tries) the failures `transient` calls passing. Errors read "rename <tmp> <path>: <reason>".
Status renameRetrying(const std::string& tmp, const std::string& path, const WriteOptions& opts,
                      bool (*transient)(int errnum));

}  // namespace torvane::files
