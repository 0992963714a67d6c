#include "internal/platform/curl.hpp"

namespace torvane::platform {

// Linked directly here: the Windows build carries its libcurl as one library.
std::string loadCurl() { return {}; }

}  // namespace torvane::platform
