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

std::shared_ptr<WebProxyManager> NewWebProxyManager(const log::LoggerPtr&) {
  return std::make_shared<NoopWebProxyManager>();
}
std::shared_ptr<PostureManager> NewPostureManager(const log::LoggerPtr&) {
  return std::make_shared<FixedPostureManager>();
}
std::shared_ptr<TrustManager> NewTrustManager(const std::string&, const log::LoggerPtr&) {
  return std::make_shared<NoopTrustManager>();
}

Result<std::shared_ptr<TunnelController>> BuildDefaultFarwayTunnel(const log::LoggerPtr&) {
  return std::shared_ptr<TunnelController>(std::make_shared<InertFarwayController>());
}

// ---- host policy services ----


Status NoopWebProxyManager::Apply(const std::string&) { return fail(notBuilt("web-proxy steering")); }

Status NoopTrustManager::Apply(const TLSInspectionTrust&) { return fail(notBuilt("TLS-inspection trust")); }

std::shared_ptr<const PostureSnapshot> FixedPostureManager::CollectSnapshot(const Context&) {
  auto snap = std::make_shared<PostureSnapshot>();
  snap->CollectedAt = clock_.now();
  snap->Platform = "windows";
  snap->Arch = "amd64";
  snap->AgentVersion = buildinfo::Version;
  MutexLock lock(mu_);
  last_ = snap;
  return snap;
}

std::shared_ptr<const PostureSnapshot> FixedPostureManager::GetLastSnapshot() {
  MutexLock lock(mu_);
  return last_;
}

std::shared_ptr<const PostureSnapshot> FixedPostureManager::CollectSnapshotIfStale(const Context& ctx,
                                                                                   Duration maxAge) {
  auto last = GetLastSnapshot();
  if (last && !SnapshotStale(last.get(), maxAge, clock_.now())) return last;
  return CollectSnapshot(ctx);
}

// ---- guards, Farway, engine ----

Status InertFarwayController::Up(const Context&) { return fail(notBuilt("farway tunnel")); }

}  // namespace torvane::daemon
