// The process-wide route state: split exit routes, bypass host routes and the cached
// physical default gateway.
#include "internal/wg/routes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace torvane::wg {

Mutex routeStateMu;

namespace {

// Guarded by routeStateMu.
RouteStateView state GUARDED_BY(routeStateMu);

Mutex routeLoggerMu;
log::LoggerPtr routeLogger GUARDED_BY(routeLoggerMu);  // none until a Manager is built: then nothing is logged

log::LoggerPtr currentRouteLogger() {
  MutexLock lock(routeLoggerMu);
  return routeLogger;
}

const log::Logger& orDiscard(const log::LoggerPtr& logger) {
  static const log::LoggerPtr discard = log::Discard();
  return logger ? *logger : *discard;
}

void clearGatewayCacheLocked() REQUIRES(routeStateMu) {
  state.cachedDefaultGW.clear();
  state.cachedDefaultIfIndex.clear();
  state.cachedDefaultGWLUID = 0;
  state.cachedDefaultGWTime = TimePoint{};
}

bool recordedLocked(const std::string& ip) REQUIRES(routeStateMu) { return state.installedBypassRoutes.contains(ip); }

// The routes the system actually has, read back once per sync: what the peers held
// before (the existing set) says nothing of an add that failed, or of a route removed
// behind the agent's back, and such a route must be added again.
struct InstalledRoutes {
  std::set<std::string> onInterface;  // masked prefixes routed on the tunnel interface
  std::set<std::string> hostRoutes;   // IPv4 addresses with a /32 route via a gateway

  bool hasOnLink(std::string_view cidr) const {
    auto p = Prefix::parse(cidr);
    return p && onInterface.contains(p->masked().str());
  }
  bool hasHostRoute(std::string_view ip) const {
    auto a = Addr::parse(ip);
    return a && hostRoutes.contains(a->unmap().str());
  }
  bool hasExitSplitRoutes() const {
    return std::ranges::all_of(exitSplitRoutes, [&](std::string_view r) { return hasOnLink(r); });
  }
};

// An unreadable table reads as empty (queries never fail): everything is added again,
// which the idempotent adds allow.
InstalledRoutes readInstalledRoutes(const std::string& iface) {
  InstalledRoutes out;
  auto table = netlinkOps.routes(platform::netlink::Family::any);
  if (!table) return out;
  auto luid = interfaceLUID(iface);
  for (const auto& r : *table) {
    if (luid && r.ifindex == *luid) out.onInterface.insert(r.dst.masked().str());
    if (r.dst.addr().is4() && r.dst.bits() == 32 && r.gateway.valid() && !r.gateway.isUnspecified()) {
      out.hostRoutes.insert(r.dst.addr().str());
    }
  }
  return out;
}

// Gateway host routes for the listed endpoints not yet recorded, or recorded but gone.
void addGatewayBypassRoutesLocked(const std::vector<std::string>& gatewayEndpoints, const InstalledRoutes& installed,
                                  const log::Logger& lg, bool announce) REQUIRES(routeStateMu) {
  for (const auto& gw : gatewayEndpoints) {
    if (recordedLocked(gw) && installed.hasHostRoute(gw)) continue;
    if (announce) lg.info("adding bypass route for new gateway", {{"gateway", gw}});
    if (auto st = addWindowsRouteViaDefaultGatewayLocked(gw); !st) {
      lg.warn("failed to add gateway bypass route", {{"gateway", gw}, {"error", st.error()}});
      continue;
    }
    if (!announce) lg.info("added gateway bypass route", {{"gateway", gw}});
    state.installedBypassRoutes[gw] = true;
  }
}

}  // namespace

RouteStateView routeStateSnapshot() {
  MutexLock lock(routeStateMu);
  return state;
}

void resetRouteState() {
  MutexLock lock(routeStateMu);
  state = RouteStateView{};
}

void setRouteLogger(log::LoggerPtr logger) {
  MutexLock lock(routeLoggerMu);
  routeLogger = std::move(logger);
}

void ResetDefaultGatewayCache() {
  MutexLock lock(routeStateMu);
  clearGatewayCacheLocked();
}

Result<std::pair<std::string, std::string>> getDefaultGatewayInfoLocked() REQUIRES(routeStateMu) {
  const log::Logger& lg = orDiscard(currentRouteLogger());
  if (!state.cachedDefaultGW.empty() && !state.cachedDefaultIfIndex.empty()) {
    if (routeClock->since(state.cachedDefaultGWTime) < defaultGWCacheTTL) {
      lg.debug("getDefaultGateway: returning cached",
               {{"gw", state.cachedDefaultGW}, {"ifidx", state.cachedDefaultIfIndex}});
      return std::pair{state.cachedDefaultGW, state.cachedDefaultIfIndex};
    }
    lg.debug("getDefaultGateway: cache expired, re-querying");
    clearGatewayCacheLocked();
  }
  auto start = std::chrono::steady_clock::now();
  auto gw = osDefaultGateway();
  if (!gw) {
    lg.warn("getDefaultGateway: no default gateway found", {{"error", gw.error()}});
    return fail(gw.error());
  }
  state.cachedDefaultGW = gw->gateway;
  state.cachedDefaultIfIndex = gw->ifIndex;
  state.cachedDefaultGWLUID = gw->luid;
  state.cachedDefaultGWTime = routeClock->now();
  lg.info("getDefaultGateway: discovered",
          {{"gw", gw->gateway},
           {"ifidx", gw->ifIndex},
           {"elapsed", std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start)}});
  return std::pair{gw->gateway, gw->ifIndex};
}

Status addWindowsRouteViaDefaultGatewayLocked(const std::string& cidr) REQUIRES(routeStateMu) {
  auto info = getDefaultGatewayInfoLocked();
  if (!info) return fail(info.error());
  std::string address = cidr.substr(0, cidr.find('/'));
  if (auto st = osAddRouteViaGateway(address, info->first, state.cachedDefaultGWLUID); !st) return st;
  orDiscard(currentRouteLogger()).debug("addWindowsRoute: route added", {{"ip", address}, {"gateway", info->first}});
  return ok();
}

Status addWindowsRouteViaDefaultGateway(const std::string& cidr) {
  MutexLock lock(routeStateMu);
  return addWindowsRouteViaDefaultGatewayLocked(cidr);
}

Status removeWindowsRouteViaDefaultGateway(const std::string& cidr) {
  std::string address = cidr.substr(0, cidr.find('/'));
  auto removed = osDeleteHostRoutes(address, "");
  if (!removed) return fail(wrap("route delete failed", removed.error()));
  return ok();
}

Status installExitSplitRoutesLocked(const std::string& iface, const log::LoggerPtr& logger) REQUIRES(routeStateMu) {
  std::vector<std::string_view> added;
  for (auto route : exitSplitRoutes) {
    if (auto st = osAddOnLinkRoute(std::string(route), iface); !st) {
      // Rolling back: the add's error is returned, and a route already gone is no fault.
      for (auto a : added) (void)osDeleteOnLinkRoute(std::string(a), iface);
      return fail(wrap(fmt::format("add exit route {}", route), st.error()));
    }
    added.push_back(route);
  }
  std::vector<std::string_view> added6;
  for (auto route : exitSplitRoutes6) {
    if (auto st = osAddOnLinkRoute(std::string(route), iface); !st) {
      // Rolling back: the add's error is returned, and a route already gone is no fault.
      for (auto a : added6) (void)osDeleteOnLinkRoute(std::string(a), iface);
      orDiscard(logger).warn("exit IPv6 split routes not installed - IPv6 may egress off-tunnel on dual-stack networks",
                             {{"route", route}, {"error", st.error()}});
      break;
    }
    added6.push_back(route);
  }
  return ok();
}

void removeExitSplitRoutesLocked(const std::string& iface) REQUIRES(routeStateMu) {
  // Best effort: a route already gone is the state wanted; nothing here could retry one that stays.
  for (auto route : exitSplitRoutes) (void)osDeleteOnLinkRoute(std::string(route), iface);
  for (auto route : exitSplitRoutes6) (void)osDeleteOnLinkRoute(std::string(route), iface);
}

namespace {

// Exit turned off takes the split routes and the host routes with it; exit kept with its split
// routes in place only needs host routes for new gateways.
void reconcileExitRoutesLocked(const std::string& iface, bool hasExitRoute, bool systemHasExitRoutes,
                               const std::vector<std::string>& gatewayEndpoints, const InstalledRoutes& installed,
                               const log::Logger& lg) REQUIRES(routeStateMu) {
  if (!hasExitRoute && (state.exitRoutesInstalled || systemHasExitRoutes)) {
    lg.info("removing exit node routes (exit disabled)", {{"iface", iface}});
    removeExitSplitRoutesLocked(iface);
    // Best effort: a route already gone is the state wanted; nothing here could retry one that stays.
    for (const auto& [ip, _] : state.installedBypassRoutes) (void)removeWindowsRouteViaDefaultGateway(ip);
    for (const auto& gw : gatewayEndpoints) (void)removeWindowsRouteViaDefaultGateway(gw);
    state.installedBypassRoutes.clear();
    state.exitRoutesInstalled = false;
  } else if (hasExitRoute && state.exitRoutesInstalled) {
    if (installed.hasExitSplitRoutes()) {
      // Switching exit nodes: the split routes stay; only new gateways need their host
      // routes. The other route differences are still made below, or no later sync would
      // make them.
      lg.info("exit routes already installed, skipping route changes (switching exit nodes)");
      addGatewayBypassRoutesLocked(gatewayEndpoints, installed, lg, true);
    } else {
      // Half the pair, or none, is on the interface: install them again below, or exit
      // traffic would leave outside the tunnel while the exit node is reported on.
      state.exitRoutesInstalled = false;
    }
  }
}

}  // namespace

Status syncRoutes(const std::string& iface, const std::set<std::string>& desiredRoutes,
                  const std::set<std::string>& existingRoutes, const std::vector<std::string>& gatewayEndpoints,
                  const log::LoggerPtr& logger) {
  const log::Logger& lg = orDiscard(logger);
  MutexLock lock(routeStateMu);

  auto hasDefault = [](const std::set<std::string>& s) { return s.contains("0.0.0.0/0") || s.contains("::/0"); };
  bool hasExitRoute = hasDefault(desiredRoutes);
  bool hadExitRoute = hasDefault(existingRoutes);
  const InstalledRoutes installed = readInstalledRoutes(iface);
  bool systemHasExitRoutes = installed.hasOnLink(exitSplitRoutes[0]);
  if (systemHasExitRoutes) state.exitRoutesInstalled = true;  // adopt split routes found on the interface
  lg.debug("syncRoutes state check", {{"hasExitRoute", hasExitRoute},
                                      {"hadExitRoute", hadExitRoute},
                                      {"exitRoutesInstalled", state.exitRoutesInstalled},
                                      {"systemHasExitRoutes", systemHasExitRoutes},
                                      {"desiredCount", desiredRoutes.size()},
                                      {"existingCount", existingRoutes.size()}});

  reconcileExitRoutesLocked(iface, hasExitRoute, systemHasExitRoutes, gatewayEndpoints, installed, lg);

  bool defaultHandled = false;
  for (const auto& route : desiredRoutes) {
    if (!isDefaultCIDR(route)) {
      if (installed.hasOnLink(route)) continue;
      if (auto st = osAddOnLinkRoute(route, iface); !st) return fail(wrap(fmt::format("add route {}", route), st.error()));
      lg.debug("wireguard route added", {{"route", route}, {"iface", iface}});
      continue;
    }
    if (defaultHandled) continue;
    defaultHandled = true;
    if (state.exitRoutesInstalled) continue;  // in place, with their gateway host routes
    lg.info("installing exit node routes via split routing", {{"iface", iface}});
    addGatewayBypassRoutesLocked(gatewayEndpoints, installed, lg, false);
    if (auto st = installExitSplitRoutesLocked(iface, logger); !st) return st;
    state.exitRoutesInstalled = true;
  }

  for (const auto& route : existingRoutes) {
    if (desiredRoutes.contains(route)) continue;
    if (isDefaultCIDR(route)) {
      // While another default route is still desired, the split routes serve it.
      if (hasExitRoute) continue;
      lg.info("removing exit node routes", {{"iface", iface}});
      removeExitSplitRoutesLocked(iface);
      for (const auto& gw : gatewayEndpoints) {
        // Best effort: a route already gone is the state wanted; nothing here could retry one that stays.
        (void)removeWindowsRouteViaDefaultGateway(gw);
        state.installedBypassRoutes.erase(gw);
      }
      state.exitRoutesInstalled = false;
      continue;
    }
    if (auto st = osDeleteOnLinkRoute(route, iface); !st) {
      lg.debug("failed to remove route", {{"route", route}, {"error", st.error()}});
    } else {
      lg.debug("wireguard route removed", {{"route", route}, {"iface", iface}});
    }
  }
  return ok();
}

namespace {

// The new routes are in place before the old ones go; a route whose refresh failed goes too,
// as it leads through a gateway that is no longer the default.
void removeRoutesViaOldGatewayLocked(const log::Logger& lg, const std::string& oldGW,
                                     const std::vector<std::string>& refreshed) REQUIRES(routeStateMu) {
  lg.info("refreshBypassRoutes: cleaning up old routes via previous gateway",
          {{"old_gw", oldGW}, {"count", refreshed.size()}});
  for (const auto& ip : refreshed) {
    auto removed = osDeleteHostRoutes(ip, oldGW);
    lg.debug("refreshBypassRoutes: delete old route", {{"ip", ip},
                                                      {"old_gw", oldGW},
                                                      {"removed", removed ? *removed : 0},
                                                      {"error", removed ? std::string() : removed.error().message()}});
  }
  for (const auto& [ip, _] : state.installedBypassRoutes) {
    if (std::ranges::find(refreshed, ip) != refreshed.end()) continue;
    lg.warn("refreshBypassRoutes: removing stale route for failed refresh", {{"ip", ip}, {"old_gw", oldGW}});
    // Best effort: a route already gone is the state wanted; nothing here could retry one that stays.
    (void)osDeleteHostRoutes(ip, oldGW);
  }
}

}  // namespace

void refreshBypassRoutes(const log::LoggerPtr& logger, const std::vector<std::string>& desiredIPs) {
  const log::Logger& lg = orDiscard(logger);
  MutexLock lock(routeStateMu);
  if (!state.exitRoutesInstalled && state.installedBypassRoutes.empty()) {
    lg.debug("refreshBypassRoutes: no bypass routes to refresh");
    return;
  }
  std::vector<std::string> refresh;
  auto addUnique = [&](const std::string& ip) {
    if (std::ranges::find(refresh, ip) == refresh.end()) refresh.push_back(ip);
  };
  for (const auto& [ip, _] : state.installedBypassRoutes) addUnique(ip);
  for (const auto& ip : desiredIPs) {
    if (isIPv4Literal(ip)) addUnique(ip);
  }
  if (refresh.empty()) {
    lg.debug("refreshBypassRoutes: no endpoint IPs to refresh");
    return;
  }
  lg.info("refreshBypassRoutes: starting",
          {{"tracked_ips", text::listText(refresh)}, {"exit_routes_installed", state.exitRoutesInstalled}});

  std::string oldGW = state.cachedDefaultGW;
  const std::string oldIfIndex = state.cachedDefaultIfIndex;
  const uint64_t oldLUID = state.cachedDefaultGWLUID;
  const TimePoint oldTime = state.cachedDefaultGWTime;
  clearGatewayCacheLocked();
  auto info = getDefaultGatewayInfoLocked();
  std::string newGW = info ? info->first : "";
  lg.info("refreshBypassRoutes: gateway discovery", {{"old_gw", oldGW},
                                                     {"new_gw", newGW},
                                                     {"new_ifindex", info ? info->second : ""},
                                                     {"error", info ? std::string() : info.error().message()}});
  bool changed = !oldGW.empty() && !newGW.empty() && oldGW != newGW;
  lg.info("refreshBypassRoutes: gateway_changed", {{"changed", changed}, {"old_gw", oldGW}, {"new_gw", newGW}});
  if (!info) {
    lg.warn("refreshBypassRoutes: gateway discovery failed, keeping existing routes", {{"error", info.error()}});
    // The routes still go via the old gateway; the next refresh must know it to move them.
    state.cachedDefaultGW = oldGW;
    state.cachedDefaultIfIndex = oldIfIndex;
    state.cachedDefaultGWLUID = oldLUID;
    state.cachedDefaultGWTime = oldTime;
    return;
  }

  std::vector<std::string> refreshed;
  for (const auto& ip : refresh) {
    if (auto st = addWindowsRouteViaDefaultGatewayLocked(ip); !st) {
      lg.warn("refreshBypassRoutes: failed to add route via new gateway", {{"ip", ip}, {"error", st.error()}});
      continue;
    }
    lg.debug("refreshBypassRoutes: route added/confirmed", {{"ip", ip}, {"gateway", newGW}});
    state.installedBypassRoutes[ip] = true;
    refreshed.push_back(ip);
  }

  if (changed) {
    removeRoutesViaOldGatewayLocked(lg, oldGW, refreshed);
  } else {
    lg.debug("refreshBypassRoutes: skipping old route cleanup (gateway unchanged)");
  }

  std::vector<std::string> verified;
  for (const auto& ip : refreshed) {
    if (osHostRouteExistsVia(ip, newGW)) verified.push_back(ip);
  }
  lg.info("refreshBypassRoutes: route table verification", {{"verified_ips", text::listText(verified)}});
  lg.info("refreshBypassRoutes: complete", {{"refreshed_count", refreshed.size()}, {"gateway_changed", changed}});
}

void updateBypassRoutesForIPChange(const std::vector<std::string>& oldIPs, const std::vector<std::string>& newIPs,
                                   const log::LoggerPtr& logger) {
  const log::Logger& lg = orDiscard(logger);
  MutexLock lock(routeStateMu);
  if (!state.exitRoutesInstalled) return;
  auto contains = [](const std::vector<std::string>& v, const std::string& s) { return std::ranges::find(v, s) != v.end(); };
  for (const auto& ip : oldIPs) {
    if (contains(newIPs, ip) || !recordedLocked(ip)) continue;
    lg.info("removing stale control plane bypass route", {{"ip", ip}});
    // Best effort: a route already gone is the state wanted; nothing here could retry one that stays.
    (void)removeWindowsRouteViaDefaultGateway(ip);
    state.installedBypassRoutes.erase(ip);
  }
  for (const auto& ip : newIPs) {
    if (contains(oldIPs, ip) || recordedLocked(ip)) continue;
    if (auto st = addWindowsRouteViaDefaultGatewayLocked(ip); !st) {
      lg.warn("failed to add control plane bypass route", {{"ip", ip}, {"error", st.error()}});
      continue;
    }
    lg.info("added control plane bypass route", {{"ip", ip}});
    state.installedBypassRoutes[ip] = true;
  }
}

void cleanupOSRoutes(const std::string& iface, const log::LoggerPtr& logger) {
  const log::Logger& lg = orDiscard(logger);
  MutexLock lock(routeStateMu);
  for (const auto& [ip, _] : state.installedBypassRoutes) {
    if (auto removed = osDeleteHostRoutes(ip, ""); !removed) {
      lg.debug("cleanupOSRoutes: failed to remove bypass route", {{"ip", ip}, {"error", removed.error()}});
    }
  }
  if (state.exitRoutesInstalled) {
    // The IPv6 pair goes with the interface, which the caller closes next.
    // Best effort: a route already gone is the state wanted; nothing here could retry one that stays.
    for (auto route : exitSplitRoutes) (void)osDeleteOnLinkRoute(std::string(route), iface);
  }
  state.exitRoutesInstalled = false;
  state.installedBypassRoutes.clear();
  clearGatewayCacheLocked();
}

}  // namespace torvane::wg
