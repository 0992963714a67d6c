// The secure web gateway on the agent's side: the TLS-inspection trust the gateway's proxy
// needs and the console user's web-proxy steering, with what was applied of both. It owns its
// state (web_proxy_state.hpp, an innermost lock) and its apply step; the status board reads
// its status part through fillStatus.
//
// It takes no lock of its own across a step: its callers serialise configuration passes (the
// Runtime's apply lock), and its state's lock is a leaf.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/api/records_heartbeat.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/daemon/engine_run_refs.hpp"
#include "internal/daemon/services_hostpolicy.hpp"
#include "internal/daemon/web_proxy_state.hpp"
#include "internal/ipc/types.hpp"
#include "internal/log/log.hpp"
#include "internal/trust/policy.hpp"

namespace torvane::daemon {

namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

// A connected gateway that may host the web proxy.
struct webProxyCandidate {
  std::string gatewayID;
  std::string tunnelIP;
  bool operator==(const webProxyCandidate&) const = default;
};
// The proxy's scheme ("http" or "https") and port (1-65535, else 3128); the URL's host is
// never used: the proxy is always addressed on a gateway's tunnel address.
std::pair<std::string, int> webProxySchemePort(const std::string& proxyURL);
// Gateways with a handshake in the last 180 s: the exit gateway alone while an exit node is
// in use, else every live peer in configuration order.
std::vector<webProxyCandidate> connectedWebProxyGateways(const api::ConfigResponse& cfg, const std::string& exitNodeID,
                                                         const std::map<std::string, TimePoint>& handshakes,
                                                         TimePoint now);
// Gateways ready for inspection first, when inspection is on.
std::vector<webProxyCandidate> preferInspectingGateways(std::vector<webProxyCandidate> candidates,
                                                        const api::WebProxyConfig& web);
// A TCP connection to addr accepted within timeout; closed at once.
bool dialWebProxyListener(const std::string& addr, Duration timeout);

class WebProxySteering {
 public:
  using Handshakes = std::optional<std::map<std::string, TimePoint>>;
  struct Deps {
    Clock& clock;
    log::LoggerPtr logger;
    std::shared_ptr<WebProxyManager> proxies;
    // Absent until the Runtime's Start builds one over the state folder.
    std::shared_ptr<TrustManager> trust;
    // The listener probe (address, time-out: accepted); absent, a TCP connect.
    std::function<bool(const std::string&, Duration)> probe;
    // The gateways' last handshakes by public key; absent, the engine run's WireGuard peers.
    std::function<Handshakes()> handshakes;
    // Where the engine run's WireGuard manager and last configuration are read.
    EngineRunRefs& runRefs;
  };
  explicit WebProxySteering(Deps deps);
  WebProxySteering(const WebProxySteering&) = delete;
  WebProxySteering& operator=(const WebProxySteering&) = delete;

  // Fixed before any task runs: Start builds a trust manager when the Runtime was given none.
  bool hasTrustManager() const { return trust_ != nullptr; }
  void adoptTrustManager(std::shared_ptr<TrustManager> trust) { trust_ = std::move(trust); }

  // One configuration pass: the trust the section names first, then the steering, so that a
  // failed installation never leaves a user steered into a proxy whose root is not trusted.
  void apply(const log::LoggerPtr& lg, const api::ConfigResponse& cfg, const std::string& exitNodeID);
  void applyTrust(const log::LoggerPtr& lg, const api::ConfigResponse& cfg);
  void applySteering(const log::LoggerPtr& lg, const api::ConfigResponse& cfg, const std::string& exitNodeID);

  // From the status tick: whether a pass that places an awaited proxy (or retries a trust
  // that could not be installed) is due now; moves `nextAt` on when it is.
  struct placement {
    bool retryTrust = false;
  };
  std::optional<placement> placementDue(TimePoint& nextAt, const std::function<std::string()>& exitNodeID);

  // Undoes the steering and removes the managed trust at an engine teardown.
  void revertOnTeardown();
  // Removes every managed root; records a failure for the next pass to retry.
  Status clearManagedTrust(const std::string& reason);
  // Reverts every user's steering an earlier run left.
  void recoverStale();
  // Re-checks the steering after a console-session change.
  void reconcileInteractiveUser();

  void addHeartbeat(api::HeartbeatRequest& req) const;
  // The status record's steering and trust fields; a leaf read, under the board's lock.
  void fillStatus(ipc::StatusResult& s) const { state_.fillStatus(s); }

 private:
  friend struct testing::RuntimeTestAccess;

  struct desiredProxy {
    std::string url;               // empty: none
    bool wanted = false;           // the configuration asks for a proxy
    bool awaitingGateway = false;  // wanted, and no connected gateway accepted it
  };
  // What one steering pass works from.
  struct pass {
    const log::LoggerPtr& lg;
    const api::ConfigResponse& cfg;
    trust::TLSInspectionTrust desired;
    WebProxyState::Applied before;
    bool trustChanged = false;
  };
  desiredProxy desiredProxyURL(const log::LoggerPtr& lg, const api::ConfigResponse& cfg,
                               const std::string& exitNodeID);
  bool inspectionReady(const api::ConfigResponse& cfg) const;
  Handshakes currentHandshakes();
  // The trust step of a steering pass; false when the pass ends with it.
  bool followDesiredTrust(pass& p);
  bool installDesiredTrust(pass& p);
  Status revertPending(const std::string& fingerprint);
  // Retries the removal of a rotated-out root after a trust change; false when it failed.
  bool retryRotatedOut(const pass& p);
  void keepSteering(const pass& p, const std::string& url);
  void steerTo(const pass& p, const std::string& url);
  void rollBackTrust(const pass& p);
  void revertSteering(const pass& p, bool wanted);
  void setSteering(const std::string& state, const std::string& reason, const log::LoggerPtr& lg,
                   const std::string& proxyURL);
  void setTrustStatus(const WebProxyState::TrustStatus& status, WebProxyState::SlotUpdate slots);

  Clock& clock_;
  const log::LoggerPtr logger_;
  const std::shared_ptr<WebProxyManager> proxies_;
  std::shared_ptr<TrustManager> trust_;
  const std::function<bool(const std::string&, Duration)> probe_;
  const std::function<Handshakes()> handshakes_;
  EngineRunRefs& runRefs_;
  WebProxyState state_;
};

}  // namespace torvane::daemon
