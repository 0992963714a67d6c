#include "internal/dnsguard/guard.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/platform/ifaces.hpp"

namespace torvane::dnsguard {

std::vector<std::string> physicalInterfaceNames(const std::vector<interfaceInfo>& ifaces,
                                                const std::vector<std::string>& excluded) {
  const std::set<std::string> skip(excluded.begin(), excluded.end());
  std::set<std::string> names;
  for (const auto& i : ifaces) {
    if (i.Loopback || i.Name.empty() || skip.contains(i.Name)) continue;
    std::string name(text::trimSpace(i.Name));
    if (!name.empty()) names.insert(std::move(name));
  }
  return {names.begin(), names.end()};
}

Result<std::vector<interfaceInfo>> liveInterfaceInfo() {
  auto live = platform::netInterfaces();
  if (!live) return fail(wrap("enumerate network interfaces", live.error()));
  std::vector<interfaceInfo> ifaces;
  for (const auto& i : *live) ifaces.push_back({i.name, i.loopback, i.index});
  return ifaces;
}

managedGuard::managedGuard(commandRunner runner, planBuilder builder, std::vector<command> removal)
    : run(std::move(runner)), enable(std::move(builder)), disable(std::move(removal)) {}

Status managedGuard::runCleanupLocked() {
  std::vector<std::string> failures;
  std::optional<Error> first;
  for (const auto& c : disable) {
    auto st = run(c);
    if (st) continue;
    Error e(fmt::format("{} cleanup: {}", c.Name, st.error().message()), st.error());
    failures.push_back(e.message());
    if (!first) first = e;
  }
  if (!first) return ok();
  if (failures.size() == 1) return fail(*first);
  return fail(Error(text::join(failures, "\n"), *first));
}

Status managedGuard::Enable(const std::vector<std::string>& tunnelInterfaces) {
  MutexLock lock(mu);
  auto plan = enable(tunnelInterfaces);
  if (!plan) return fail(plan.error());
  // Drift checks call this every 30 s: rules that already cover the same interfaces stay.
  if (enabled && !dirty && interfaceKey == plan->InterfaceKey) return ok();

  if (auto st = runCleanupLocked(); !st) {
    enabled = false;
    dirty = true;
    interfaceKey.clear();
    return fail(wrap("remove previous DNS guard", st.error()));
  }
  enabled = false;
  dirty = false;
  interfaceKey.clear();

  for (const auto& c : plan->Commands) {
    auto st = run(c);
    if (st) continue;
    // Never leave part of a rule set in place knowingly.
    Error failed(fmt::format("{} {}: {}", c.Name, text::join(c.Args, " "), st.error().message()), st.error());
    auto cleanup = runCleanupLocked();
    dirty = !cleanup.has_value();
    if (cleanup) return fail(failed);
    return fail(Error(failed.message() + "\n" + cleanup.error().message(), failed));
  }
  enabled = true;
  interfaceKey = plan->InterfaceKey;
  return ok();
}

Status managedGuard::Disable() {
  MutexLock lock(mu);
  if (auto st = runCleanupLocked(); !st) {
    dirty = true;
    interfaceKey.clear();
    return st;
  }
  enabled = false;
  dirty = false;
  interfaceKey.clear();
  return ok();
}

bool managedGuard::IsEnabled() {
  MutexLock lock(mu);
  return enabled || dirty;
}

}  // namespace torvane::dnsguard
