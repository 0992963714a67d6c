// The secure web gateway's services of this build: the daemon's interfaces over the web-proxy
// steering and trust components.
#include "internal/daemon/services_hostpolicy.hpp"
#include "internal/trust/manager.hpp"
#include "internal/trust/system_store.hpp"
#include "internal/webproxy/steering.hpp"

namespace torvane::daemon {
namespace {

class steeringManager final : public WebProxyManager, public interactiveUserReconciler {
 public:
  explicit steeringManager(std::shared_ptr<webproxy::Manager> m) : m_(std::move(m)) {}
  Status Apply(const std::string& proxyURL) override { return m_->Apply(proxyURL); }
  Status Revert() override { return m_->Revert(); }
  bool ReconcileInteractiveUser(const std::string& appliedProxyURL) override {
    return m_->ReconcileInteractiveUser(appliedProxyURL);
  }

 private:
  const std::shared_ptr<webproxy::Manager> m_;
};

class storeTrustManager final : public TrustManager {
 public:
  explicit storeTrustManager(std::shared_ptr<trust::Manager> m) : m_(std::move(m)) {}
  Status Apply(const TLSInspectionTrust& t) override { return m_->Apply(t); }
  Status Clear() override { return m_->Clear(); }
  Status Revert(const std::string& fingerprint) override { return m_->Revert(fingerprint); }

 private:
  const std::shared_ptr<trust::Manager> m_;
};

}  // namespace

std::shared_ptr<WebProxyManager> NewWebProxyManager(const log::LoggerPtr& logger) {
  return std::make_shared<steeringManager>(webproxy::NewManager(logger));
}

std::shared_ptr<TrustManager> NewTrustManager(const std::string& stateDir, const log::LoggerPtr& logger) {
  trust::SystemStoreOptions store;
  store.onUpdaterError = [logger](const Error& err) {
    if (logger) logger->warn("system trust store: update-ca-certificates failed", {{"error", err}});
  };
  return std::make_shared<storeTrustManager>(
      std::make_shared<trust::Manager>(stateDir, std::make_shared<trust::SystemStore>(std::move(store))));
}

}  // namespace torvane::daemon
