// The host network guards the Runtime holds from the tunnel layer: the kill switch and the
// IPv6 fail-closed block of the Farway tunnel. The IPv6 block is not part of this build yet;
// its steps are the stand-ins of standins.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/killswitch/killswitch.hpp"
#include "internal/log/log.hpp"

namespace torvane::daemon {

using killswitch::ErrControlPlaneUnresolved;
using killswitch::KillSwitch;
// Builds the kill switch after deleting every rule an earlier run left.
using killswitch::NewKillSwitch;

// The IPv6 fail-closed block: where its marker lives, and the start-up clean-up of a block an
// earlier run left.
void SetFarwayIPv6FailClosedStateDir(const std::string& dir);
Status CleanupFarwayIPv6Leftovers(const log::LoggerPtr& logger);

}  // namespace torvane::daemon
