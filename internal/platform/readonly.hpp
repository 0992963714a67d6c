// Read-only marking of files (the read-only file attribute on Windows). On this machine a
// mark clears the write bits and, where the file system supports it, also sets the immutable
// flag: root ignores mode bits, so without the flag the agent's own files would stay
// writable to every process that runs as root.
//
// Writers of marked files: the agent's state writer clears the mark before it replaces a
// file (its own writes are never blocked); writers that must respect a mark (the settings
// writer of agent.yaml) check isMarked() first.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.hpp"

namespace torvane::platform {

// For writers that refuse to rewrite a marked file (the settings writer of agent.yaml).
inline const Error ErrMarkedReadOnly{"file is marked read-only"};

class ReadOnlyMarker {
 public:
  virtual ~ReadOnlyMarker() = default;
  // Clears the write bits, then sets the immutable flag. Fails when the bits cannot be
  // changed, or when the process has root's privilege, the file system has the flag and it
  // cannot be set (then the mark would not hold against root). Symbolic links and anything
  // but regular files are refused.
  virtual Status mark(const std::string& path) = 0;
  // Removes the immutable flag and gives the owner write permission back; a file without a
  // mark is left as it is. ErrNotExist in the chain when the file is missing.
  virtual Status clear(const std::string& path) = 0;
  // True when the owner write bit is clear or the immutable flag is set.
  virtual Result<bool> isMarked(const std::string& path) = 0;
};

std::shared_ptr<ReadOnlyMarker> systemReadOnlyMarker();

}  // namespace torvane::platform
