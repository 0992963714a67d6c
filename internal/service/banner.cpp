#include <fmt/format.h>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/paths.hpp"
#include "internal/service/service.hpp"

namespace torvane::service {

// Kept apart from the build information's version: the banner always shows this text.
const std::string_view versionFile = "0.1.130-rc.2\r\n";

std::string getBanner() {
  return fmt::format(R"(
 _____ ___  ____  __     __ _    _   _ _____
|_   _/ _ \|  _ \ \ \   / // \  | \ | | ____|
  | || | | | |_) | \ \ / // _ \ |  \| |  _|
  | || |_| |  _ <   \ V // ___ \| |\  | |___
  |_| \___/|_| \_\   \_//_/   \_\_| \_|_____|
                                      v{}
      "Private networks, zero trust, one agent."

)",
                     text::trimSpace(versionFile));
}

std::string defaultLogPath() { return platform::agentLogPath("agent.log"); }

}  // namespace torvane::service
