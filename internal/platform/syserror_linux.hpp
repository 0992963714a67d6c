// errno taken before the message is built, so formatting can never change the error reported.
#pragma once

#include <fmt/format.h>

#include "internal/base/error.hpp"

namespace torvane::platform {

template <class... Args>
Error osError(int err, fmt::format_string<Args...> f, Args&&... args) {
  return systemError(fmt::format(f, std::forward<Args>(args)...), err);
}

}  // namespace torvane::platform
