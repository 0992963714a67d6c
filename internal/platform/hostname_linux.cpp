#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/platform/hostname.hpp"

namespace torvane::platform {

Result<std::string> hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return fail(systemError("gethostname", errno));
  return std::string(buf);
}

}  // namespace torvane::platform
