#include "internal/netmon/netmon.hpp"

#include <algorithm>
#include <set>

#include "internal/base/text.hpp"

namespace torvane::netmon {

namespace {

bool isLinkLocalUnicast(const platform::Addr& a) {
  const auto& b = a.bytes();
  if (a.is4()) return b[0] == 169 && b[1] == 254;
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool isLinkLocalMulticast(const platform::Addr& a) {
  const auto& b = a.bytes();
  if (a.is4()) return b[0] == 224 && b[1] == 0 && b[2] == 0;
  return b[0] == 0xff && (b[1] & 0x0f) == 0x02;
}

bool isLoopback(const platform::Addr& a) {
  if (a.is4()) return a.bytes()[0] == 127;
  return *platform::Addr::parse("::1") == a;
}

bool isUniqueLocal(const platform::Addr& a) { return a.is6() && (a.bytes()[0] & 0xfe) == 0xfc; }

// The fingerprint entry of one address, or empty for an address that gives none.
std::string entryOf(const std::string& iface, const platform::Prefix& p) {
  platform::Addr a = p.addr();
  if (a.is4in6()) a = a.unmap();
  if (!a.valid() || isLoopback(a) || isLinkLocalUnicast(a) || isLinkLocalMulticast(a) || isUniqueLocal(a)) return "";
  if (a.is4()) return iface + ":" + platform::Prefix(a, p.bits()).str();
  // The /64 alone: temporary addresses that rotate within it leave the fingerprint as it is.
  return iface + ":" + platform::Prefix(a, 64).masked().str();
}

}  // namespace

bool isVirtualIface(std::string_view name) {
  const std::string lower = text::toLower(name);
  return std::any_of(virtualIfacePrefixes.begin(), virtualIfacePrefixes.end(),
                     [&](std::string_view p) { return lower.starts_with(p); });
}

bool isPhysicalIface(const platform::NetInterface& ifc) {
  return ifc.up && !ifc.loopback && !isVirtualIface(ifc.name);
}

std::string addrFingerprint(const Result<std::vector<platform::NetInterface>>& ifaces) {
  if (!ifaces) return "<error>";
  std::set<std::string> entries;  // ordered byte-wise, each once
  for (const auto& ifc : *ifaces) {
    if (!isPhysicalIface(ifc)) continue;
    for (const auto& p : ifc.addrs) {
      if (auto e = entryOf(ifc.name, p); !e.empty()) entries.insert(std::move(e));
    }
  }
  return text::join(std::vector<std::string>(entries.begin(), entries.end()), ",");
}

std::string currentAddrs() { return addrFingerprint(netInterfacesFn()); }

bool fingerprintHasIPv4(std::string_view fingerprint) {
  if (fingerprint.empty()) return false;
  for (const auto& part : text::split(fingerprint, ",")) {
    auto colon = part.find(':');
    if (colon == std::string::npos) continue;
    auto p = platform::Prefix::parse(std::string_view(part).substr(colon + 1));
    if (p && (p->addr().is4() || p->addr().is4in6())) return true;
  }
  return false;
}

bool HasUsableNetwork() {
  const std::string fp = currentAddrs();
  return fp == "<error>" || fingerprintHasIPv4(fp);
}

std::string UnusableReason() {
  const std::string fp = currentAddrs();
  if (fp == "<error>" || fingerprintHasIPv4(fp)) return "";
  return fp.empty() ? "no physical address" : "ipv6-only";
}

std::vector<platform::Prefix> PhysicalIPv4Nets() {
  std::vector<platform::Prefix> nets;
  auto ifaces = netInterfacesFn();
  if (!ifaces) return nets;
  for (const auto& ifc : *ifaces) {
    if (!isPhysicalIface(ifc)) continue;
    for (const auto& p : ifc.addrs) {
      platform::Addr a = p.addr().unmap();
      if (!a.is4() || isLoopback(a) || isLinkLocalUnicast(a)) continue;
      const int bits = p.addr().is4in6() ? std::max(0, p.bits() - 96) : p.bits();
      nets.push_back(platform::Prefix(a, bits).masked());
    }
  }
  return nets;
}

void signalNetworkChange(const Chan<bool>& queue, bool slept) {
  if (queue.trySend(slept)) return;
  if (!slept) return;  // the pending signal stands
  (void)queue.tryRecv();
  (void)queue.trySend(true);
}

Monitor::Monitor(log::LoggerPtr loggerArg, Clock& clock)
    : nowFn([&clock] { return clock.now(); }), logger(loggerArg ? std::move(loggerArg) : log::New("info")), clock_(clock) {}

Monitor::~Monitor() {
  std::vector<std::jthread> tasks;
  {
    MutexLock lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

std::shared_ptr<Monitor> New(log::LoggerPtr logger, Clock& clock) {
  return std::make_shared<Monitor>(std::move(logger), clock);
}

Chan<bool> Monitor::Watch(const Context& ctx) {
  Chan<bool> queue(1);
  MutexLock lock(mu_);
  tasks_.emplace_back([this, ctx, queue] { poll(ctx, queue); });
  return queue;
}

void Monitor::poll(const Context& ctx, Chan<bool> queue) {
  std::string prev = currentAddrs();
  // TimePoint is the wall clock's, without a monotonic part: differences are wall-clock
  // differences, so time spent asleep shows.
  TimePoint lastPoll = nowFn();
  logger->info("network monitor started", {{"addrs", prev.size()}});
  Ticker ticker = clock_.newTicker(pollInterval);
  for (;;) {
    bool ended = false;
    std::optional<TimePoint> tick;
    Select sel;
    sel.done(ctx, [&] { ended = true; });
    sel.recv<TimePoint>(ticker.c(), [&](std::optional<TimePoint> t) { tick = t; });
    if (!sel.wait() || ended || !tick) break;

    const TimePoint now = nowFn();
    const Duration elapsed = now - lastPoll;
    const std::string curr = currentAddrs();
    lastPoll = now;
    const bool changed = curr != prev;
    const bool slept = elapsed > sleepGapThreshold;
    if (!changed && !slept) continue;
    const char* reason = slept ? (changed ? "sleep/wake + address change" : "sleep/wake detected (no address change)")
                               : "address change";
    logger->info("network change detected",
                 {{"reason", reason},
                  {"elapsed", Duration(std::chrono::round<std::chrono::milliseconds>(elapsed))},
                  {"old_addrs", prev},
                  {"new_addrs", curr}});
    prev = curr;
    signalNetworkChange(queue, slept);
  }
  ticker.stop();
  queue.close();
}

}  // namespace torvane::netmon
