// What the user is told when Torvane cannot start: a second copy, or a lock that failed.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace torvane::desktop {

inline constexpr std::string_view kSingleInstanceName = "Torvane-Desktop";

struct StartupAlert {
  std::string title;
  std::string text;
};

StartupAlert startupAlert(const Error& err);
// The fatal log line: "<title>: <error>".
std::string startupFailureLine(const StartupAlert& alert, const Error& err);
// A box can show the texts only when neither holds a NUL byte.
bool alertShowable(const StartupAlert& alert);

}  // namespace torvane::desktop
