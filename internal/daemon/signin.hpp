// What every sign-in shares once the control plane has issued an access token: a new
// WireGuard key pair, the registration, the stored account record and the account details
// fetched afterwards. The pipe's sign-in handlers and unattended enrolment both end here.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/api/client.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/log/log.hpp"
#include "internal/security/http.hpp"
#include "internal/state/state.hpp"

namespace torvane::daemon {

// The platform the agent registers as, whatever machine it runs on.
inline constexpr std::string_view kSignInPlatform = "windows/amd64";
inline constexpr Duration kLoginHTTPTimeout = std::chrono::seconds(10);
inline constexpr Duration kExchangeTimeout = std::chrono::seconds(30);
inline constexpr Duration kRegisterTimeout = std::chrono::seconds(10);
inline constexpr Duration kAccountInfoTimeout = std::chrono::seconds(10);

// Runs its function when it goes out of scope: the release of a hold on every way out.
class deferred {
 public:
  explicit deferred(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~deferred() {
    if (fn_) fn_();
  }
  deferred(const deferred&) = delete;
  deferred& operator=(const deferred&) = delete;

 private:
  std::function<void()> fn_;
};

// The agent's answer from the control plane's sign-in exchange.
struct signInAnswer {
  std::string agentID;
  std::string tenantID;
  std::string accessToken;
};

// A device with new keys, registered under the access token.
struct registeredDevice {
  std::string privateKey;  // standard Base64
  std::string publicKey;
  api::RegisterResponse reg;
  std::shared_ptr<api::Client> client;
};

// Makes the key pair, builds the control-plane client with the access token and registers
// (within kRegisterTimeout of ctx). Failures are wrapped as "generate wireguard key: %w",
// "create api client: %w" or "register agent: %w"; the cause holds the step's own text.
Result<registeredDevice> registerNewDevice(const Context& ctx, const config::Config& cfg, const log::LoggerPtr& logger,
                                           const signInAnswer& answer, const std::string& hostname);

// The whole record a sign-in stores: the registration's identities where it gives them, the
// new keys, the policy version ("0" when the registration has none) and the tunnel
// addresses. Nothing of an earlier record of the account is carried over.
state::AgentState signedInState(const registeredDevice& dev, const signInAnswer& answer);

// The sign-in's HTTP client: the configured pins, kLoginHTTPTimeout per request.
Result<security::HTTPClient> loginHTTPClient(const config::Config& cfg, const log::LoggerPtr& logger);

// One configuration fetch for the organisation name and e-mail (within kAccountInfoTimeout).
Result<api::ConfigResponse> fetchAccountInfo(const Context& ctx, api::Client& client, const state::AgentState& st);

}  // namespace torvane::daemon
