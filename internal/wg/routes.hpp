// The routing layer of the tunnel: a tunnel interface's address and MTU, the peers'
// allowed IPs as on-link routes, a default route turned into split exit routes, and /32
// host routes ("bypass routes") that keep gateway endpoints, control-plane addresses and
// other listed addresses on the physical default gateway, moved when that gateway changes.
//
// One route state exists per process, shared by the agent's interface and the Farway
// tunnel, under routeStateMu. The lock is not re-entrant: functions whose names end in
// Locked expect the caller to hold it. On-link adds and deletes and host-route deletes
// take no lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/error.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/netlink.hpp"
#include "internal/wg/device.hpp"
#include "internal/wg/netutil.hpp"

namespace torvane::wg {

// The split default route pairs: together they cover everything and each is more specific
// than the physical default route, which therefore stays in place.
inline constexpr std::array<std::string_view, 2> exitSplitRoutes = {"0.0.0.0/1", "128.0.0.0/1"};
inline constexpr std::array<std::string_view, 2> exitSplitRoutes6 = {"::/1", "8000::/1"};
// Network-layer MTU of a tunnel interface for each family that gets an address.
inline constexpr uint32_t windowsTunnelMTU = 1280;
inline constexpr Duration defaultGWCacheTTL = std::chrono::seconds(60);

// The system's network configuration; tests put a FakeNetlink's operations here.
inline platform::netlink::Ops netlinkOps = platform::netlink::systemOps();
// The clock of the gateway cache.
inline Clock* routeClock = &systemClock();

// Held for a whole route sync, bypass refresh, control-plane address update, clean-up,
// cache reset or locked host-route add.
extern Mutex routeStateMu;

// A copy of the route state, for tests and diagnostics.
struct RouteStateView {
  std::map<std::string, bool> installedBypassRoutes;
  bool exitRoutesInstalled = false;
  std::string cachedDefaultGW;
  std::string cachedDefaultIfIndex;
  uint64_t cachedDefaultGWLUID = 0;
  TimePoint cachedDefaultGWTime{};
};
RouteStateView routeStateSnapshot();
// Empties the route state (a fresh process has it empty).
void resetRouteState();
// The logger of gateway lookups and host-route adds; every NewManagerDualStack sets it.
void setRouteLogger(log::LoggerPtr logger);

// --- interface set-up ---

// Starts the device for `name` and gives the interface it reports its IPv4 address and
// MTU; closes the device again when that fails.
Result<std::shared_ptr<userspaceDevice>> ensureInterfaceReady(const std::string& name, const Addr& ipAddr,
                                                              const IPNet& network, const log::LoggerPtr& logger);
// Nothing without an address or network; "missing network mask for interface
// configuration", "unsupported IPv4 mask length %d"; else osConfigureInterface.
Status configureInterface(const std::string& name, const Addr& ipAddr, const IPNet& network);
// Replaces every address of the interface by this IPv4 one, sets the MTU, brings it up.
Status osConfigureInterface(const std::string& name, const Addr& ipAddr, const IPNet& network);
// Replaces the interface's IPv6 addresses by this one and sets the MTU. After the IPv4
// step, whose flush would remove it.
Status configureAdditionalAddress(const std::string& name, const Addr& ipAddr, const IPNet& network);
// The 4-byte IPv4 mask of a 4- or 16-byte mask; "unsupported IPv4 mask length %d".
Result<std::vector<uint8_t>> ipv4Mask(const std::vector<uint8_t>& mask);

// --- route state operations ---

// Removals follow the existing set (what the peers held before); additions follow what
// the system actually has, read back, so that the next sync retries an add that failed.
Status syncRoutes(const std::string& iface, const std::set<std::string>& desiredRoutes,
                  const std::set<std::string>& existingRoutes, const std::vector<std::string>& gatewayEndpoints,
                  const log::LoggerPtr& logger);
void refreshBypassRoutes(const log::LoggerPtr& logger, const std::vector<std::string>& desiredIPs);
void updateBypassRoutesForIPChange(const std::vector<std::string>& oldIPs, const std::vector<std::string>& newIPs,
                                   const log::LoggerPtr& logger);
void cleanupOSRoutes(const std::string& iface, const log::LoggerPtr& logger);
// Forgets the cached gateway; the next lookup reads the routing table.
void ResetDefaultGatewayCache();
Status addWindowsRouteViaDefaultGateway(const std::string& cidr);
Status addWindowsRouteViaDefaultGatewayLocked(const std::string& cidr) REQUIRES(routeStateMu);
Status installExitSplitRoutesLocked(const std::string& iface, const log::LoggerPtr& logger) REQUIRES(routeStateMu);
void removeExitSplitRoutesLocked(const std::string& iface) REQUIRES(routeStateMu);
// The cached (or freshly discovered) gateway and its interface index text.
Result<std::pair<std::string, std::string>> getDefaultGatewayInfoLocked() REQUIRES(routeStateMu);
// Deletes every IPv4 host route to the address before the first "/" of cidr, whichever
// its gateway; "route delete failed: %w" only for a bad address or an unreadable table.
Status removeWindowsRouteViaDefaultGateway(const std::string& cidr);

// --- primitives (no lock, no route state) ---

// The interface's LUID; on this machine its index. "interface %q: %w".
Result<uint64_t> interfaceLUID(const std::string& name);
Status osAddOnLinkRoute(const std::string& cidr, const std::string& iface);
Status osDeleteOnLinkRoute(const std::string& cidr, const std::string& iface);

struct DefaultGateway {
  std::string gateway;  // next hop, dotted decimal
  std::string ifIndex;  // decimal
  uint64_t luid = 0;
};
// The IPv4 default route with a real next hop and the lowest metric (the first of equals).
Result<DefaultGateway> osDefaultGateway();
Status osAddRouteViaGateway(const std::string& ip, const std::string& gw, uint64_t gwLUID);
// Deletes the IPv4 host routes to ip (only those via viaGW when it is not empty) and says
// how many went.
Result<int> osDeleteHostRoutes(const std::string& ip, const std::string& viaGW);
bool osRouteExists(const std::string& cidr, const std::string& iface);
// osRouteExists for the daemon: is the split route on the tunnel interface.
bool RouteExistsOnInterface(const std::string& cidr, const std::string& iface);
bool osHostRouteExistsVia(const std::string& ip, const std::string& gw);
// 0.0.0.0 for an IPv4 (or IPv4-mapped, or invalid) prefix, :: otherwise.
Addr unspecifiedNextHop(const Prefix& prefix);

}  // namespace torvane::wg
