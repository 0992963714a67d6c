// What the computer's own network is doing: the addresses of its physical interfaces (one
// fingerprint text), whether any usable IPv4 network exists, and a polling task that tells
// the session loop when those addresses change or when the computer has slept.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/chan.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/mutex.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/ifaces.hpp"

namespace torvane::netmon {

inline constexpr Duration pollInterval = std::chrono::seconds(2);
// A wall-clock gap between two polls longer than this counts as a sleep and wake.
inline constexpr Duration sleepGapThreshold = std::chrono::seconds(10);

// Lower-cased name prefixes of interfaces that are not the computer's own network: the
// agent's own tunnels first, then other tunnels, bridges and container networks.
inline constexpr std::array<std::string_view, 18> virtualIfacePrefixes = {
    "tvn",   "torvane", "kelvofarway", "wg",   "tun",  "utun",      "tap", "docker", "veth",
    "br-",   "virbr",   "cni",         "flannel", "cali", "tailscale", "zt",  "kube",   "nomad"};

// The interface list; tests put their own here.
inline std::function<Result<std::vector<platform::NetInterface>>()> netInterfacesFn = platform::netInterfacesCached;

bool isVirtualIface(std::string_view name);
// Up, not loopback, not virtual.
bool isPhysicalIface(const platform::NetInterface& ifc);

// The sorted, de-duplicated "name:address" entries of the physical interfaces joined with
// ","; "<error>" when the list cannot be read.
std::string currentAddrs();
std::string addrFingerprint(const Result<std::vector<platform::NetInterface>>& ifaces);
bool fingerprintHasIPv4(std::string_view fingerprint);

bool HasUsableNetwork();
// Empty when HasUsableNetwork; "ipv6-only" or "no physical address" otherwise.
std::string UnusableReason();
// The IPv4 networks of the physical interfaces (address masked, with its prefix length).
std::vector<platform::Prefix> PhysicalIPv4Nets();

class Monitor {
 public:
  Monitor(log::LoggerPtr logger, Clock& clock);
  // Joins the polling tasks; their contexts must have ended.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts a polling task and returns its queue (capacity 1): true for a sleep and wake
  // (with or without an address change), false for an address change alone. Closed when
  // ctx ends. The task is the queue's only writer and never waits for its reader; a pending
  // false gives way to a true, and a pending true is never replaced.
  Chan<bool> Watch(const Context& ctx);

  // The wall clock the sleep gap is measured on; tests set it before Watch.
  std::function<TimePoint()> nowFn;

 private:
  void poll(const Context& ctx, Chan<bool> queue);

  const log::LoggerPtr logger;
  Clock& clock_;  // the poll ticker's
  Mutex mu_;
  std::vector<std::jthread> tasks_ GUARDED_BY(mu_);
};

std::shared_ptr<Monitor> New(log::LoggerPtr logger, Clock& clock = systemClock());

// Puts one signal into the queue without waiting, as the polling task does.
void signalNetworkChange(const Chan<bool>& queue, bool slept);

}  // namespace torvane::netmon
