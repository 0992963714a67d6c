#include "apps/desktop/startup_error.hpp"

#include <fmt/format.h>

#include "internal/singleton/singleton.hpp"

namespace torvane::desktop {

StartupAlert startupAlert(const Error& err) {
  if (err.is(singleton::ErrAlreadyRunning)) {
    return {"Torvane is already running",
            "Another copy of Torvane is already open. Look for the Torvane icon in the system tray, near the clock."};
  }
  return {"Torvane failed to start", fmt::format("Torvane could not start:\n\n{}", err.message())};
}

std::string startupFailureLine(const StartupAlert& alert, const Error& err) {
  return fmt::format("{}: {}", alert.title, err.message());
}

bool alertShowable(const StartupAlert& alert) {
  return alert.title.find('\0') == std::string::npos && alert.text.find('\0') == std::string::npos;
}

}  // namespace torvane::desktop
