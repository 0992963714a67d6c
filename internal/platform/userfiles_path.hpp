// The one reading of a user file's relative path, for both systems' user files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace torvane::platform {

// "a/b/c" as its parts; fails for an empty path or part, ".", "..", a NUL, or any character
// of `forbidden` (a system's other separators).
Result<std::vector<std::string>> splitUserFilePath(std::string_view rel, std::string_view forbidden = {});

}  // namespace torvane::platform
