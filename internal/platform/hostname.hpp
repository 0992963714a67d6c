// The computer's host name, as the diagnostics archive records it.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace torvane::platform {

Result<std::string> hostName();

}  // namespace torvane::platform
