#include <time.h>

#include "internal/platform/localtime.hpp"

namespace torvane::platform {

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
  if (::localtime_r(&secs, &out) == nullptr) ::gmtime_r(&secs, &out);
  return out;
}

}  // namespace torvane::platform
