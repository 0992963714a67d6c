// The control-plane dialer: keeps the control plane reachable when the computer's own name
// resolution fails or points its host name at a local address. It remembers, for the whole
// process, the addresses at which the control plane was last reached, and as a last resort
// asks two public DNS resolvers directly.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/mutex.hpp"
#include "internal/log/log.hpp"
#include "internal/security/transport.hpp"

namespace torvane::security {

inline constexpr Duration primaryDialBudget = std::chrono::seconds(5);
inline constexpr Duration kFallbackDialTimeout = std::chrono::seconds(10);
inline constexpr Duration kBypassLookupTimeout = std::chrono::seconds(5);

struct dnsCacheEntry {
  std::vector<std::string> addrs;
};

// The addresses each control-plane host was last reached at.
class dnsStore {
 public:
  // Replaces the host's entry; an empty list leaves the old one.
  void put(const std::string& host, std::vector<std::string> addrs) EXCLUDES(mu_);
  // The host's addresses; found only when the entry exists and is not empty.
  std::pair<std::vector<std::string>, bool> get(const std::string& host) const EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  std::map<std::string, dnsCacheEntry> entries_ GUARDED_BY(mu_);
};

// The one store of the process; every control-plane client shares it.
dnsStore& processDNSStore();

class dnsCache {
 public:
  dnsCache(dnsStore* store, log::LoggerPtr logger) : store_(store), logger_(std::move(logger)) {}

  // Replaces the host's entry; an empty list leaves the old one.
  void put(const std::string& host, std::vector<std::string> addrs) const;
  // The host's addresses; found only when the entry exists and is not empty.
  std::pair<std::vector<std::string>, bool> get(const std::string& host) const;

  // A dial function over `base` that adds the fallbacks.
  DialFunc dialContext(DialFunc base) const;
  // Asks the public resolvers in order; the first that gives addresses wins.
  std::vector<std::string> resolveBypass(const Context& ctx, const std::string& host) const;

 private:
  // Base-dials each address with the port, in order; the first connection wins.
  Result<platform::TcpConn> dialFallbacks(const Context& ctx, const DialFunc& base, const std::string& port,
                                          const std::vector<std::string>& addrs) const;
  dnsStore* store_;
  log::LoggerPtr logger_;
};

dnsCache newProcessDNSCache(log::LoggerPtr logger);

// The context of the ordinary dial: half the time left until ctx's deadline, at most
// primaryDialBudget; primaryDialBudget without a deadline.
std::pair<Context, CancelFunc> primaryDialContext(const Context& ctx);
Duration primaryDialBudgetFor(const Context& ctx);

// True when the remote address ("ip:port" or a bare ip) is loopback or unspecified.
bool isLoopbackPeer(const std::string& addr);

// Seams for tests: the loopback test the ordinary dial applies, and the public resolvers
// ("ip:port", asked in order). Tests must replace publicResolversHook: the defaults are
// real public services.
inline std::function<bool(const std::string&)> isLoopbackPeerHook = isLoopbackPeer;
std::vector<std::string> publicResolvers();
inline std::function<std::vector<std::string>()> publicResolversHook = publicResolvers;

// One public-resolver lookup: the A and AAAA records of host from the resolver at
// "ip:port" over UDP, within timeout. Empty on any failure.
std::vector<std::string> lookupViaResolver(const std::string& resolver, const std::string& host, Duration timeout);

}  // namespace torvane::security
