#include "internal/platform/md4c.hpp"

namespace torvane::platform {

// Linked directly here: the Windows build carries md4c as a static library.
std::string loadMd4c() { return {}; }

}  // namespace torvane::platform
