#include <time.h>

#include "internal/platform/localtime.hpp"

namespace torvane::platform {

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
  // The C runtime's reentrant forms take their arguments the other way round.
  if (::localtime_s(&out, &secs) != 0) ::gmtime_s(&out, &secs);
  return out;
}

}  // namespace torvane::platform
