// A DNS server address as the resolver steering takes it: parsed once where its text enters
// the agent, then carried as it is to the settings it ends up in.
#pragma once

#include <string>

#include "internal/base/error.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::resolver {

// A DNS server checked once where it enters the steering: the text as given, which log lines
// and a registry rule record, and the address it names.
struct ServerAddress {
  std::string given;
  platform::Addr addr;
  // The form the resolver file and the interface take: IPv4 for IPv4-mapped IPv6.
  platform::Addr plain() const { return addr.is4in6() ? addr.unmap() : addr; }
};
// "dns server address is required" for an empty text, "invalid dns server address: %q" for
// one that names no address.
Result<ServerAddress> parseServer(const std::string& server);

}  // namespace torvane::resolver
