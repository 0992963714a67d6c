// The engine's view of punching, the egress pin, the endpoint dampener and STUN discovery,
// over the nat component.
#include <memory>

#include "internal/base/mutex.hpp"
#include "internal/daemon/services_path.hpp"
#include "internal/nat/egress.hpp"
#include "internal/nat/endpoint_dampener.hpp"
#include "internal/nat/punch.hpp"
#include "internal/wg/manager.hpp"

namespace torvane::daemon {

namespace {

// Punch datagrams leave through the run's WireGuard engine, from its listen port.
class wgPunchEngine final : public nat::punchEngine {
 public:
  explicit wgPunchEngine(std::shared_ptr<wg::Manager> mgr) : mgr_(std::move(mgr)) {}
  Status SendRawUDP(std::span<const uint8_t> payload, const std::string& target) override {
    return mgr_->SendRawUDP(payload, target);
  }
  int ListenPort() const override { return mgr_->ListenPort(); }
  const std::shared_ptr<wg::Manager>& manager() const { return mgr_; }

 private:
  const std::shared_ptr<wg::Manager> mgr_;
};

class natPunchManager final : public punchManager {
 public:
  natPunchManager(const log::LoggerPtr& logger, std::shared_ptr<wg::Manager> mgr) : impl_(logger, nullptr) {
    SetManager(std::move(mgr));
  }

  void SetManager(std::shared_ptr<wg::Manager> mgr) override {
    std::shared_ptr<wgPunchEngine> engine;
    {
      MutexLock lock(mu_);
      // The same manager keeps its engine, so punching keeps its fallback socket.
      if (!engine_ || engine_->manager() != mgr) engine_ = mgr ? std::make_shared<wgPunchEngine>(mgr) : nullptr;
      engine = engine_;
    }
    impl_.SetManager(engine);
  }
  void ResetSession() override {
    {
      MutexLock lock(mu_);
      engine_.reset();
    }
    impl_.ResetSession();
  }
  void UpdatePeers(const std::vector<api::PeerConfig>& gateways) override { impl_.UpdatePeers(gateways); }
  void PunchAll() override { impl_.PunchAll(); }
  void PunchUnreachable(const std::set<std::string>& publicKeys) override { impl_.PunchUnreachable(publicKeys); }
  std::vector<api::PunchStat> CollectAndResetStats() override { return impl_.CollectAndResetStats(); }

 private:
  nat::punchManager impl_;
  Mutex mu_;
  std::shared_ptr<wgPunchEngine> engine_ GUARDED_BY(mu_);
};

class natEgressPin final : public EgressPin {
 public:
  std::string SourceFor(const std::string& destination) override {
    auto ip = pin_.SourceFor(destination);
    return ip ? ip->str() : std::string();
  }
  void Reset() override { pin_.Reset(); }

 private:
  nat::EgressPin pin_;
};

// The filter itself is the session loop's alone, but an immediate heartbeat runs in a task of
// its own and reads the current endpoint, so calls are serialised here.
class natEndpointDampener final : public endpointDampener {
 public:
  endpointDecision observe(const std::string& endpoint, TimePoint now) override {
    MutexLock lock(mu_);
    nat::endpointDecision d = impl_.observe(endpoint, now);
    return {d.Accepted, d.Entered, d.Exited, std::move(d.Addresses)};
  }
  std::string current() override {
    MutexLock lock(mu_);
    return impl_.Current();
  }
  void reset() override {
    MutexLock lock(mu_);
    impl_.reset();
  }

 private:
  Mutex mu_;
  nat::endpointDampener impl_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<punchManager> newPunchManager(const log::LoggerPtr& logger, std::shared_ptr<wg::Manager> manager) {
  return std::make_shared<natPunchManager>(logger, std::move(manager));
}
std::shared_ptr<EgressPin> newEgressPin() { return std::make_shared<natEgressPin>(); }
std::shared_ptr<endpointDampener> newEndpointDampener() { return std::make_shared<natEndpointDampener>(); }

}  // namespace torvane::daemon
