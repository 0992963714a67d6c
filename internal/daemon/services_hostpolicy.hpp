// What the connection engine uses of the host policy services: resolver steering, the local
// DNS proxy, the DNS-leak guard, the block page server, per-user web-proxy steering, the
// TLS-inspection trust manager and posture collection. The services themselves come with
// their own component; NewRuntime builds them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/blockpage/records.hpp"
#include "internal/log/log.hpp"
#include "internal/posture/snapshot.hpp"
#include "internal/resolver/server_address.hpp"
#include "internal/trust/records.hpp"

namespace torvane::daemon {

// ---- resolver steering (the DNS component's Manager) ----

struct ResolverVerification {
  std::string State;  // "verified", "drift", "unknown", ...
  std::string Reason;
  std::vector<std::string> Details;
};

class DNSManager {
 public:
  virtual ~DNSManager() = default;
  // Points the computer's resolver settings at server, parsed where it entered the agent.
  virtual Status SetExitDNS(const resolver::ServerAddress& server) = 0;
  // Removes the exit DNS settings the agent applied.
  virtual Status ClearExitDNS() = 0;
  virtual ResolverVerification VerifyResolver(const std::string& expected) = 0;
  virtual std::vector<std::string> DetectConflictingResolvers() = 0;
  // Flushes the system's resolver cache; outcome ignored.
  virtual void FlushCache() = 0;
  // Records the tunnel interface's actual name; an empty name is ignored.
  virtual void SetTunnelInterface(const std::string& name) = 0;
  // Removes the agent's managed block from the hosts file; a missing file is no error.
  virtual Status ClearHostRecords() = 0;
};

// ---- local DNS proxy (the DNS component's Proxy) ----

using BlockNotice = blockpage::BlockNotice;

struct DNSProxyDegradation {
  bool degraded = false;
  Duration since{0};  // how long the proxy has been degraded
};

class DNSProxy {
 public:
  virtual ~DNSProxy() = default;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  // Only these addresses may serve as upstreams.
  virtual void SetPermittedUpstreams(const std::vector<std::string>& addrs) = 0;
  // Any upstream is allowed.
  virtual void ClearPermittedUpstreams() = 0;
  // The current primary upstream, or empty.
  virtual std::string Upstream() = 0;
  // Replaces the pool in order after normalising, removing duplicates and dropping
  // addresses the permitted set excludes.
  virtual void SetUpstreams(const std::vector<std::string>& addrs) = 0;
  // Replaces the pool only when its members (in any order) differ, so that a pool whose
  // order failover has changed keeps it.
  virtual void SetUpstreamMembers(const std::vector<std::string>& addrs) { SetUpstreams(addrs); }
  // Called on the proxy's query tasks for each name a gateway blocked.
  virtual void SetBlockCallback(std::function<void(const BlockNotice&)> onBlocked) { (void)onBlocked; }
  virtual DNSProxyDegradation Degraded() = 0;
  // The seventeen counters of the status record's "dns_proxy", by their JSON key.
  virtual std::map<std::string, uint64_t> Counters() = 0;
};

// ---- DNS-leak guard ----

class DNSLeakGuard {
 public:
  virtual ~DNSLeakGuard() = default;
  virtual Status Enable(const std::vector<std::string>& tunnelInterfaces) = 0;
  virtual Status Disable() = 0;
  // True whenever rules of the guard may exist.
  virtual bool IsEnabled() = 0;
};

// ---- block page server ----

// The page's texts keep the page's own defaults until a configuration brings a block_page
// record, and again for a configuration without one.
using BlockPageSettings = blockpage::Config;

class BlockPageServer {
 public:
  virtual ~BlockPageServer() = default;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  virtual void UpdateConfig(const BlockPageSettings& settings) = 0;
  // Records a block the DNS proxy reported, for the sinkhole's page and the status.
  virtual void RecordBlockNotice(const BlockNotice& notice) = 0;
  // The latest blocked name recorded within the last 10 minutes, or none.
  virtual std::optional<BlockNotice> LatestBlock() = 0;
};

// ---- web proxy and TLS-inspection trust ----

class WebProxyManager {
 public:
  virtual ~WebProxyManager() = default;
  // Steers the console user to the proxy.
  virtual Status Apply(const std::string& proxyURL) = 0;
  // Restores every user the manager has steered.
  virtual Status Revert() = 0;
};

// Optional: offered by a manager that steers per console user. Keeps only the active console
// user steered when it still holds appliedProxyURL, reverts every other user, and answers
// whether the active user is still steered; an empty URL reverts every user.
class interactiveUserReconciler {
 public:
  virtual ~interactiveUserReconciler() = default;
  virtual bool ReconcileInteractiveUser(const std::string& appliedProxyURL) = 0;
};

// One trust value to install: the inspection root and the further roots that go with it.
using TLSInspectionTrust = trust::TLSInspectionTrust;

class TrustManager {
 public:
  virtual ~TrustManager() = default;
  // Makes exactly the trust's roots the installed managed roots.
  virtual Status Apply(const TLSInspectionTrust& trust) = 0;
  // Removes every root the manager installed.
  virtual Status Clear() = 0;
  // Retires one root by fingerprint.
  virtual Status Revert(const std::string& fingerprint) = 0;
};

// ---- posture ----

// The snapshot types are the posture component's own; the engine reads them as they are.
using CheckResult = posture::CheckResult;
using PostureSnapshot = posture::Snapshot;
using posture::SnapshotStale;

class PostureManager {
 public:
  virtual ~PostureManager() = default;
  // Runs a collection and keeps it as the last one; never fails.
  virtual std::shared_ptr<const PostureSnapshot> CollectSnapshot(const Context& ctx) = 0;
  virtual std::shared_ptr<const PostureSnapshot> GetLastSnapshot() = 0;
  // The last collection unless it is absent or stale at maxAge, else a new one.
  virtual std::shared_ptr<const PostureSnapshot> CollectSnapshotIfStale(const Context& ctx, Duration maxAge) = 0;
};

// ---- construction ----
// NewRuntime builds these in this order (each real one removes what an earlier run left);
// Start builds the trust manager over the configured state folder. Resolver steering and the
// DNS-leak guard are the real ones (the resolver file below SystemRoot, the guard's own
// firewall table), and so are the web-proxy steering (the console user's desktop proxy) and
// the trust manager (the system trust store), and so is posture collection.

std::shared_ptr<DNSManager> NewDNSManager(const log::LoggerPtr& logger);
std::shared_ptr<DNSLeakGuard> NewDNSLeakGuard();
std::shared_ptr<WebProxyManager> NewWebProxyManager(const log::LoggerPtr& logger);
std::shared_ptr<PostureManager> NewPostureManager(const log::LoggerPtr& logger);
std::shared_ptr<TrustManager> NewTrustManager(const std::string& stateDir, const log::LoggerPtr& logger);
// Built on demand by the DNS choice, not started: the local DNS proxy on 127.0.0.1 in front
// of one upstream, and the block page server on 127.0.0.1 port 19532.
std::shared_ptr<DNSProxy> NewDNSProxy(const std::string& upstream, const log::LoggerPtr& logger);
std::shared_ptr<BlockPageServer> NewBlockPageServer(const log::LoggerPtr& logger);

}  // namespace torvane::daemon
