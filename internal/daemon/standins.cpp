#include "internal/daemon/standins.hpp"

#include <charconv>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::daemon {

namespace {
Error notBuilt(std::string_view what) { return Error(std::string(what) + ": " + ErrNotBuilt.message(), ErrNotBuilt); }
}  // namespace

// ---- constructors of services not built yet ----

Result<std::shared_ptr<TunnelController>> BuildDefaultFarwayTunnel(const log::LoggerPtr&) {
  return std::shared_ptr<TunnelController>(std::make_shared<InertFarwayController>());
}

// ---- guards, Farway, engine ----

Status InertFarwayController::Up(const Context&) { return fail(notBuilt("farway tunnel")); }

}  // namespace torvane::daemon
