// The values the build stamps (the VERSION file and git, see CMakeLists.txt beside this),
// kept in a file of their own so that a new stamp recompiles only this.
#include "internal/buildinfo/buildinfo.hpp"

#if !defined(TORVANE_STAMP_VERSION) || !defined(TORVANE_STAMP_COMMIT) || !defined(TORVANE_STAMP_BUILD_DATE)
#error "the build passes TORVANE_STAMP_VERSION, TORVANE_STAMP_COMMIT and TORVANE_STAMP_BUILD_DATE"
#endif

namespace torvane::buildinfo {

std::string Version = TORVANE_STAMP_VERSION;
std::string Commit = TORVANE_STAMP_COMMIT;
std::string BuildDate = TORVANE_STAMP_BUILD_DATE;

}  // namespace torvane::buildinfo
