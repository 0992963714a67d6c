// Stand-ins for the services whose subsystems are not built yet. Each does the least its
// interface allows and says so in its name: nothing is steered, guarded, blocked, decided or
// collected, and an operation that would claim an effect fails with ErrNotBuilt rather than
// reporting success. Their subsystems replace the constructors that return them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/mutex.hpp"
#include "internal/base/clock.hpp"
#include "internal/daemon/engine_seam.hpp"
#include "internal/daemon/services_farway.hpp"
#include "internal/daemon/services_guards.hpp"
#include "internal/daemon/services_hostpolicy.hpp"
#include "internal/daemon/services_path.hpp"
#include "internal/log/log.hpp"

namespace torvane::daemon {

inline const Error ErrNotBuilt{"not part of this build"};

// ---- host policy services ----

class NoopWebProxyManager final : public WebProxyManager {
 public:
  Status Apply(const std::string& proxyURL) override;
  Status Revert() override { return ok(); }
};

class NoopTrustManager final : public TrustManager {
 public:
  Status Apply(const TLSInspectionTrust& trust) override;
  Status Clear() override { return ok(); }
  Status Revert(const std::string&) override { return ok(); }
};

// ---- path resilience ----

// Never sends a punch datagram.
class InertPunchManager final : public punchManager {
 public:
  void SetManager(std::shared_ptr<wg::Manager>) override {}
  void ResetSession() override {}
  void UpdatePeers(const std::vector<api::PeerConfig>&) override {}
  void PunchAll() override {}
  void PunchUnreachable(const std::set<std::string>&) override {}
  std::vector<api::PunchStat> CollectAndResetStats() override { return {}; }
};

// Pins no source address: the system chooses.
class UnpinnedEgressPin final : public EgressPin {
 public:
  std::string SourceFor(const std::string&) override { return ""; }
  void Reset() override {}
};

// Accepts every endpoint as it is observed.
class UndampedEndpointDampener final : public endpointDampener {
 public:
  endpointDecision observe(const std::string& endpoint, TimePoint now) override;
  std::string current() override;
  void reset() override;

 private:
  Mutex mu_;
  std::string current_ GUARDED_BY(mu_);
};

}  // namespace torvane::daemon
