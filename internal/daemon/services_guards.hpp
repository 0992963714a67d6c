// The host network guards the Runtime holds from the tunnel layer: the kill switch and the
// start-up steps of the Farway tunnel's IPv6 fail-closed block.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/killswitch/killswitch.hpp"
#include "internal/log/log.hpp"
#include "internal/wg/ipv6_failclosed.hpp"

namespace torvane::daemon {

using killswitch::ErrControlPlaneUnresolved;
using killswitch::KillSwitch;
// Builds the kill switch, deleting every rule an earlier run left or keeping them for its
// first Enable to replace.
using killswitch::Leftovers;
using killswitch::NewKillSwitch;

// The IPv6 fail-closed block: where its marker lives, and the start-up clean-up of a block an
// earlier run left.
using wg::CleanupFarwayIPv6Leftovers;
using wg::SetFarwayIPv6FailClosedStateDir;

}  // namespace torvane::daemon
