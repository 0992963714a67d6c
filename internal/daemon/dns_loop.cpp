// DNS work of the connected session: resolver drift, the resolver policy's refresh and the
// local proxy's upstream order.
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

bool Runtime::detectDNSDrift(const log::LoggerPtr&) { return false; }
void Runtime::confirmDNSDriftRepair(const log::LoggerPtr&) {}
void Runtime::refreshDNSResolverPolicy(const Context&, api::Client&) {}
void Runtime::applyRefreshedDNSResolverPolicy(const api::DNSResolverPolicy&) {}
Duration Runtime::dnsResolverRefreshDelay() const { return std::chrono::seconds(60); }
void Runtime::refreshDNSUpstream(const std::vector<api::PeerConfig>&, const std::map<std::string, TimePoint>&,
                                 TimePoint) {}

}  // namespace torvane::daemon
