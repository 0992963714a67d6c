// The controller's bring-up on this machine: the tunnel engine's Farway egress tunnel.
#pragma once

#include "internal/farway/inprocess.hpp"

namespace torvane::farway {

BringUpFunc engineBringUp();

}  // namespace torvane::farway
