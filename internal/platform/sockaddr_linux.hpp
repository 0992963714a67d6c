// Our address type to and from the kernel's socket addresses, for the socket code of this
// machine's implementation: the conversions are the same on both systems.
#pragma once

#include "internal/platform/sockaddr_ip.hpp"
