// The agent's client of the control plane's REST interface under /v1/agent/: registration,
// configuration, identity, heartbeats, the Farway desired region, deregistration, the
// DNS-resolver policy and the events stream. It owns the bearer token, the pinned transport
// with the control-plane dialer and the events stream's reset signal.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/api/records_heartbeat.hpp"
#include "internal/base/chan.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/task.hpp"
#include "internal/log/log.hpp"
#include "internal/security/dialer.hpp"
#include "internal/security/http.hpp"
#include "internal/security/transport.hpp"

namespace torvane::api {

inline const Error ErrUpgradeRequired{"upgrade required"};
inline const Error ErrConfigNotModified{"config not modified"};
inline const Error ErrAgentIdentityUnsupported{"agent identity endpoint unavailable"};
inline const Error ErrPublicKeyMismatch{"local public key does not match registered key"};

inline constexpr size_t kMaxBody = 10 * 1024 * 1024;         // registration, configuration, identity, heartbeat
inline constexpr size_t kMaxSmallBody = 1024 * 1024;         // desired region, deregistration
inline constexpr size_t kMaxDNSResolverPolicyBody = 65536;   // DNS-resolver policy
inline constexpr Duration kRequestTimeout = std::chrono::seconds(30);

// The latest upgrade demand that named a minimum version, or null. Replaced atomically,
// never cleared while the process runs.
std::shared_ptr<const UpgradeInfo> LoadLastUpgradeInfo();
void storeLastUpgradeInfo(std::shared_ptr<const UpgradeInfo> info);

// One event of the control plane's events stream.
struct Event {
  std::string Type;  // "message" when the server named none
  std::string Data;
  bool operator==(const Event&) const = default;
};

// "Torvane-Agent/<version> (windows/amd64)".
std::string userAgent();

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::string baseURL, security::HTTPClient httpClient, log::LoggerPtr logger, security::dnsCache dns,
         std::string accessToken);
  // Ends the events streams' readers and joins them.
  ~Client();

  void UpdateAccessToken(const std::string& token) EXCLUDES(tokenMu_);
  void CloseIdleConnections();
  void ResetConnections();

  Result<RegisterResponse> Register(const Context& ctx, const RegisterRequest& req);
  Result<ConfigResponse> FetchConfig(const Context& ctx, const std::string& agentID, const std::string& policyVersion);
  Result<ConfigResponse> FetchConfigWithPosture(const Context& ctx, const std::string& agentID,
                                                const std::string& policyVersion,
                                                std::shared_ptr<PostureSnapshot> posture);
  Result<AgentIdentityResponse> FetchAgentIdentity(const Context& ctx);
  Result<HeartbeatResponse> Heartbeat(const Context& ctx, const HeartbeatRequest& req);
  // On any failure the record is empty, and comes with the error.
  std::pair<DesiredFarwayRegionResponse, std::optional<Error>> GetDesiredFarwayRegion(const Context& ctx,
                                                                                      const std::string& currentRegion);
  Status Deregister(const Context& ctx);
  Result<DNSResolverPolicy> FetchDNSResolverPolicy(const Context& ctx);

  // The events stream: the queue closes when ctx ends, or when the client goes (events.cpp).
  Chan<Event> SubscribeEvents(const Context& ctx, log::LoggerPtr logger);
  // The events readers still running (one per subscription whose context has not ended).
  size_t eventReaders() const { return readers_.running(); }
  // One connection of the stream, read until it fails or ctx ends.
  Status streamSSE(const Context& ctx, const Chan<Event>& events, const log::LoggerPtr& logger);

  // Both configuration calls; the sign-in handlers call it with "GET" directly.
  Result<ConfigResponse> fetchConfig(const Context& ctx, const std::string& method, const std::string& agentID,
                                     const std::string& policyVersion, std::shared_ptr<PostureSnapshot> posture);

  const std::string& baseURL() const { return baseURL_; }
  const security::HTTPClient& httpClient() const { return httpClient_; }
  // The reset signal of the events stream (capacity 1, no data).
  Chan<std::monostate> resetSignal() const { return resetSSE_; }
  // The clock of the events stream's backoff and idle guard, and the jitter added to each
  // reconnect delay (given the most it may add); tests set a FakeClock and a jitter of their
  // own. Set before the first subscription.
  void setClock(Clock& clock, std::function<Duration(Duration)> jitter) {
    clock_ = &clock;
    jitter_ = std::move(jitter);
  }
  Clock& clock() const { return *clock_; }

 private:
  // Sets the authorisation and user-agent headers.
  void authorize(security::Request& req) const EXCLUDES(tokenMu_);
  Result<security::Response> send(const Context& ctx, const std::string& method, const std::string& path,
                                  std::optional<std::string> body, size_t maxBody, bool jsonContentType = false);
  Error upgradeError(const std::string& body);
  // The events stream's reader: reconnects with backoff until ctx or the client ends.
  void readEvents(const Context& ctx, Chan<Event> events, const log::LoggerPtr& logger);

  std::string baseURL_;
  security::HTTPClient httpClient_;
  log::LoggerPtr logger_;
  security::dnsCache dns_;
  mutable SharedMutex tokenMu_;
  std::string accessToken_ GUARDED_BY(tokenMu_);
  Chan<std::monostate> resetSSE_{1};
  Clock* clock_ = &systemClock();
  std::function<Duration(Duration)> jitter_;  // empty: sseJitter
  // Ends every events reader at once, when the client goes.
  Context readersEnd_ = Context::background();
  CancelFunc endReaders_;
  TaskGroup readers_;
};

// Builds the client: the pinned transport (a pin error reads "configure TLS pins: ..."), the
// control-plane dialer over the transport's own dial, the 30 s HTTP client. Sends nothing.
Result<std::shared_ptr<Client>> NewClient(const std::string& baseURL, const std::vector<std::string>& tlsPins,
                                          bool requirePins, const std::string& accessToken, log::LoggerPtr logger);

// Parses an upgrade demand's body; stores it as the last one only when it names a minimum
// version.
void parseUpgradeInfo(const std::string& body);

// Query text as Go's url.Values.Encode: keys sorted, values escaped.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> values);

}  // namespace torvane::api
