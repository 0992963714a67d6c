// Post-connect verification: whether the host really behaves as the policy requires (a gateway
// connected, internet traffic in the tunnel when a full tunnel is required, no IPv6 leak
// around it, the kill switch as the device policy demands), the one self-heal when it does
// not, and failing closed when a leak persists. It owns its state (verification_state.hpp,
// an innermost lock); the status board reads its status part through fillStatus.
//
// It takes no lock of its own across a step: verifications run one at a time under the
// Runtime's apply lock (its callers take it), the status board's lock is taken only for the
// board's own reads, and the kill switch is raised and lowered through the engine's kill
// switch control, which serialises every change of it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/daemon/services_guards.hpp"
#include "internal/daemon/verification_state.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/ifaces.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/wg/manager.hpp"

namespace torvane::daemon {

namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

class StatusBoard;

// One check of the post-connect verification.
struct connCheck {
  std::string name;
  bool ok = false;
  std::string detail;
};
bool internetRoutedViaTunnel(const std::string& tunnelIface);
bool ipv6RoutedOffTunnel(const std::string& tunnelIface);
bool hasLeakCapableIPv6OffTunnel(const std::string& tunnelIface);
bool isLeakCapableV6(const platform::Addr& addr);
// The verification's reads of the routing table (is this exact prefix routed on this
// interface) and of the interface list; tests feed their own tables.
std::function<bool(const std::string& cidr, const std::string& iface)>& routeOnInterfaceFn();
std::function<Result<std::vector<platform::NetInterface>>()>& verifyInterfacesFn();

class ConnectionVerifier {
 public:
  using DNSStep = std::function<void(const log::LoggerPtr&, const api::ConfigResponse&)>;
  struct Deps {
    // When a verification was made.
    Clock& clock;
    // Absent: no kill switch to check, heal or raise.
    std::shared_ptr<KillSwitch> killSwitch;
    // Raise and lower it, through the one path of every change of the switch: the raise as an
    // effect of the engine run (none once a stop took the run's say), the lowering saying why
    // in the line given.
    std::function<Status()> raiseKillSwitch;
    std::function<Status(std::string_view)> lowerKillSwitch;
    // The situation verified against and the device policy in force.
    StatusBoard& board;
    // The tunnel's interface name.
    std::function<std::string()> tunnelIface;
    // The self-heal's DNS steps: the host records, then the resolver choice without forcing.
    DNSStep applyDNSRecords;
    DNSStep applyDNSConfig;
  };
  explicit ConnectionVerifier(Deps deps);
  ConnectionVerifier(const ConnectionVerifier&) = delete;
  ConnectionVerifier& operator=(const ConnectionVerifier&) = delete;

  VerificationState& state() { return state_; }

  // Verifies the connection when it is connected in a situation not verified yet; the
  // situation's key is the reason.
  void maybeVerify(const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>& mgr,
                   const api::ConfigResponse& cfg);
  // Connected in a situation not verified yet.
  bool verificationDue() const;
  // The outcome goes to the status and the kill switch.
  void verifyConnection(const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>& mgr,
                        const api::ConfigResponse& cfg, const std::string& reason);
  // Raises the kill switch against a leak until a verification passes.
  void failClosed(const log::LoggerPtr& lg);
  // Ends fail-closed; the kill switch goes down unless the device policy enforces it.
  void liftFailClosed(const log::LoggerPtr& lg);
  bool failClosedEngaged() const { return state_.failClosedEngaged(); }

 private:
  friend struct testing::RuntimeTestAccess;

  std::vector<connCheck> runConnectionChecks(const std::shared_ptr<wg::Manager>& mgr);
  void selfHeal(const log::LoggerPtr& lg, const api::ConfigResponse* cfg);
  void recordVerification(const log::LoggerPtr& lg, bool ok, const std::vector<connCheck>& checks,
                          const std::string& reason, bool failClosedNow);

  Clock& clock_;
  const std::shared_ptr<KillSwitch> killSwitch_;
  const std::function<Status()> raiseKillSwitch_;
  const std::function<Status(std::string_view)> lowerKillSwitch_;
  StatusBoard& board_;
  const std::function<std::string()> tunnelIface_;
  const DNSStep applyDNSRecords_;
  const DNSStep applyDNSConfig_;

  VerificationState state_;
};

}  // namespace torvane::daemon
