#include "internal/daemon/services_host.hpp"

#include "internal/netmon/netmon.hpp"
#include "internal/startup/startup.hpp"
#include "internal/tamper/tamper.hpp"

namespace torvane::daemon {

namespace {

networkWatch watchNetwork(const Context& ctx, const log::LoggerPtr& logger, Clock& clock) {
  auto monitor = netmon::New(logger, clock);
  Chan<bool> changes = monitor->Watch(ctx);
  return networkWatch{changes, monitor};
}

template <class F, class Real>
void fillAbsent(F& fn, Real real) {
  if (!fn) fn = real;
}

}  // namespace

HostServices withRealHostServices(HostServices host) {
  fillAbsent(host.physicalIPv4Nets, netmon::PhysicalIPv4Nets);
  fillAbsent(host.hasUsableNetwork, netmon::HasUsableNetwork);
  fillAbsent(host.usableNetworkReason, netmon::UnusableReason);
  fillAbsent(host.pauseNetworkWatch, watchNetwork);
  fillAbsent(host.setLaunchOnStartup, startup::SetEnabled);
  fillAbsent(host.protectFiles, tamper::Protect);
  fillAbsent(host.unprotectFiles, tamper::Unprotect);
  fillAbsent(host.writeTamperBackup, tamper::WriteRegBackup);
  return host;
}

}  // namespace torvane::daemon
