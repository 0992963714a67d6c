#include "internal/platform/zip.hpp"

namespace torvane::platform {

// Linked directly here: the Windows build carries libzip as a static library.
std::string loadZip() { return {}; }

}  // namespace torvane::platform
