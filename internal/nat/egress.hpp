// The local IPv4 source address that STUN probes bind to, so that the public endpoint they
// find belongs to the address the agent really sends from. It is looked up once, towards the
// first STUN server, and kept while it stays on an up, non-loopback interface: a route change
// alone does not move it (the tunnel's own routes would otherwise steer the lookup).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::nat {

// The address the system would send from towards dst (host:port, or a bare host: port 9).
Result<platform::Addr> EgressSourceIP(const std::string& dst);
// The address is assigned to an interface that is up and not a loopback interface.
bool LocalAddrUsable(const platform::Addr& ip);

inline std::function<Result<platform::Addr>(const std::string&)> egressSourceIPHook = EgressSourceIP;
inline std::function<bool(const platform::Addr&)> localAddrUsableHook = LocalAddrUsable;

class EgressPin {
 public:
  // The pinned source, else a fresh lookup towards dst (pinned when found); none when no
  // source is found. Never fails.
  std::optional<platform::Addr> SourceFor(const std::string& dst);
  void Reset();

 private:
  Mutex mu_;
  std::optional<platform::Addr> ip_ GUARDED_BY(mu_);
};

}  // namespace torvane::nat
