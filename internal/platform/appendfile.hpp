// A file opened for appending only (the agent's log). It is created with the given mode
// when missing, so an owner-only log never exists with wider permissions, and other
// processes may read it while it grows (the pipe's log tail does).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace torvane::platform {

class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Writes all of data at the end of the file; on failure returns the error and nothing
  // about how much was written (a partial line is possible, as with any write).
  virtual Result<size_t> write(std::string_view data) = 0;
  virtual Result<int64_t> size() = 0;
  // Releases the handle; later calls fail.
  virtual Status close() = 0;
};

// Errors read "open <path>: <reason>" with ErrNotExist / ErrPermission in the chain.
Result<std::unique_ptr<AppendFile>> openAppendFile(const std::string& path, unsigned mode);

}  // namespace torvane::platform
