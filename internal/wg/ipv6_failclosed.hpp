// The IPv6 fail-closed block of the Farway tunnel: while that tunnel holds the IPv4 default
// route, nearly the whole IPv6 space is routed onto its interface (which has no IPv6
// address), so IPv6 cannot leave through the physical link. The routes are `netsh interface`
// commands run through farwayIPv6RunFn; a marker file records that a block was installed, so
// that the next start removes one a crash left behind, or re-asserts it while a tunnel still
// holds the default route.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/netsh.hpp"

namespace torvane::wg {

// Together the whole IPv6 space except fe00::/7, so link-local and multicast stay on-link.
inline constexpr std::array<std::string_view, 7> farwayIPv6FailClosedPrefixes = {
    "::/1", "8000::/2", "c000::/3", "e000::/4", "f000::/5", "f800::/6", "fc00::/7"};
// The earlier single fail-closed route, deleted whenever the block is installed or removed.
inline constexpr std::array<std::string_view, 1> farwayIPv6LegacyPrefixes = {"8000::/1"};

inline constexpr std::string_view farwayIPv6MarkerFile = "farway-ipv6-failclosed.json";
inline constexpr std::string_view farwayIPv6MarkerNote =
    "agent#10 stopgap: IPv6 is blocked while Kelvo Farway owns the default route. Delete this feature "
    "(routes, marker and tray notice) when agent#11 dual-stack Farway lands.";
inline constexpr std::string_view farwayDefaultIface = "kelvofarway";

struct farwayIPv6Cmd {
  std::string Path;
  std::vector<std::string> Args;
  std::string String() const;  // path and arguments joined by blanks
};

struct farwayIPv6Step {
  std::string Prefix;
  farwayIPv6Cmd Cmd;
  farwayIPv6Cmd Fallback;  // run when Cmd fails
};

struct farwayIPv6Marker {
  std::string Iface;
  std::vector<std::string> Prefixes;
  std::string Note;
};

// Runs one command: its output, and a failure when it could not run or ended non-zero.
platform::CommandResult runFarwayIPv6Cmd(const Context& ctx, const farwayIPv6Cmd& cmd);
inline std::function<platform::CommandResult(const Context&, const farwayIPv6Cmd&)> farwayIPv6RunFn =
    runFarwayIPv6Cmd;

// How long one command may run; tests shorten it.
inline Duration farwayIPv6CmdTimeout = std::chrono::seconds(15);

// The tunnel interface that holds "0.0.0.0/1" now, or empty.
std::string farwayIPv6SplitDefaultHolder();
inline std::function<std::string()> farwayIPv6LiveProbeFn = farwayIPv6SplitDefaultHolder;

Status installFarwayIPv6FailClosed(const std::string& iface, const log::LoggerPtr& logger);
void removeFarwayIPv6FailClosed(const std::string& iface, const log::LoggerPtr& logger);
void SetFarwayIPv6FailClosedStateDir(const std::string& dir);
Status cleanupFarwayIPv6Leftovers(const log::LoggerPtr& logger);
inline Status CleanupFarwayIPv6Leftovers(const log::LoggerPtr& logger) { return cleanupFarwayIPv6Leftovers(logger); }

// ---- internals, for tests ----

std::vector<farwayIPv6Step> farwayIPv6InstallPlan(const std::string& iface);
std::vector<farwayIPv6Cmd> farwayIPv6RemovePlan(const std::string& iface);
// The block prefixes missing from the IPv6 table; an error when the table could not be read.
Result<std::vector<std::string>> verifyFarwayIPv6FailClosed();
bool farwayIPv6PrefixInstalled(std::string_view output, std::string_view prefix);
std::string parseFarwayIPv4SplitDefaultHolder(std::string_view output);
bool farwayIPv6TunnelIface(std::string_view name);
bool farwayIPv6RouteMissing(std::string_view output);
Status releaseFarwaySplitDefault(const std::string& iface, const log::LoggerPtr& logger);
Status writeFarwayIPv6Marker(const std::string& iface);
std::optional<farwayIPv6Marker> readFarwayIPv6Marker();
void clearFarwayIPv6Marker();
std::string farwayIPv6MarkerDir();
std::string farwayIPv6MarkerPath();

}  // namespace torvane::wg
