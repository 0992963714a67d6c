// The agent's own settings, read from agent.yaml. There is no long-lived copy: every
// operation that needs them calls Load afresh, which fills built-in defaults and the
// environment fallbacks into what the file leaves empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"

namespace torvane::config {

// The heartbeat period while the file names none.
inline constexpr int64_t kDefaultHeartbeatSec = 30;

struct ControlPlaneConfig {
  std::string URL;
  int64_t HeartbeatInterval = 0;  // seconds
  // The period in force: the file's, else the default.
  Duration HeartbeatPeriod() const;

  bool operator==(const ControlPlaneConfig&) const = default;
};

struct WireGuardConfig {
  std::string Interface;
  std::string AddressCIDR;
  std::string DNS;
  int64_t ListenPort = 0;

  bool operator==(const WireGuardConfig&) const = default;
};

struct HealthConfig {
  bool Enabled = false;
  int64_t IntervalSec = 0;

  // IntervalSec; zero or negative gives 30 s.
  Duration Interval() const;
  bool operator==(const HealthConfig&) const = default;
};

struct ObserveConfig {
  std::string MetricsAddr;
  bool EnableMetrics = false;

  bool operator==(const ObserveConfig&) const = default;
};

struct SecurityConfig {
  std::vector<std::string> TLSPins;  // each "sha256/" and a base64 digest
  int64_t KillSwitchSafetyTimeoutMin = 0;
  bool ManagedMode = false;
  bool RequireTLSPins = false;

  // KillSwitchSafetyTimeoutMin; zero or negative gives 15 min.
  Duration KillSwitchSafetyTimeout() const;
  // An HTTP client without pins is refused when this holds.
  bool TLSPinsRequired() const { return ManagedMode || RequireTLSPins; }
  bool operator==(const SecurityConfig&) const = default;
};

struct AuthConfig {
  bool EntraAutoLogin = false;
  std::string EntraClientID;
  std::string EnrollmentToken;
  std::string OIDCToken;

  // Set by Validate when the token above came from the environment or a token file rather
  // than from agent.yaml; Save then writes the file's own (empty) value, never the secret.
  bool enrollmentTokenFromEnv = false;
  bool oidcTokenFromEnv = false;

  bool operator==(const AuthConfig&) const = default;
};

struct FailoverConfig {
  int64_t CheckIntervalSec = 0;
  int64_t MinHoldSec = 0;
  int64_t StaleThresholdSec = 0;
  int64_t DegradedThresholdSec = 0;
  int64_t LatencyThresholdMs = 0;
  int64_t FailureThreshold = 0;
  int64_t GatewayProbeFailThreshold = 0;
  int64_t GatewayProbeTimeoutMs = 0;
  int64_t GatewayProbePort = 0;
  int64_t StandbyGatewayProbeSec = 0;

  // These convert without defaulting; Validate has already stored Defaults().
  Duration CheckInterval() const;
  Duration MinHold() const;
  Duration StaleThreshold() const;
  Duration DegradedThreshold() const;
  Duration GatewayProbeTimeout() const;
  Duration StandbyGatewayProbeInterval() const;
  // A copy with every zero or negative field replaced by its default.
  FailoverConfig Defaults() const;
  bool operator==(const FailoverConfig&) const = default;
};

struct PreferencesConfig {
  bool LaunchOnStartup = false;
  bool AutoConnect = false;

  bool operator==(const PreferencesConfig&) const = default;
};

struct FarwayConfig {
  std::vector<std::string> PreferredRegions;
  std::string WGConfigDir;
  bool Enabled = false;

  bool operator==(const FarwayConfig&) const = default;
};

struct Config {
  ControlPlaneConfig ControlPlane;
  std::string LogLevel;
  std::string StateDir;
  WireGuardConfig WireGuard;
  HealthConfig Health;
  ObserveConfig Observe;
  SecurityConfig Security;
  AuthConfig Auth;
  FailoverConfig Failover;
  PreferencesConfig Preferences;
  FarwayConfig Farway;

  // Fills defaults and environment values in place; never fails.
  Status Validate();
  bool operator==(const Config&) const = default;
};

// In the chain of every "parse config" error. Such a file stays broken until someone edits it,
// unlike a read error, so callers stop retrying it; they test for it with errors::is.
inline const Error ErrConfigParse{"parse config"};

// Reads, parses and validates the file; a missing file gives all defaults. Errors:
// "read config: <cause>" and "parse config: <cause>" (ErrConfigParse); no partial record is
// returned.
Result<Config> Load(const std::string& path);

// Decodes agent.yaml's bytes without defaults or environment values (Load's middle step).
// Unknown keys are ignored; a wrongly typed value or malformed YAML fails with
// "parse config: <cause>" (ErrConfigParse). Empty input gives an empty record.
Result<Config> parse(std::string_view data);

// The record as agent.yaml text: block style, every key in the record's order, except
// auth.enrollment_token and auth.oidc_token when empty (or taken from the environment)
// and farway.enabled when false.
Result<std::string> Marshal(const Config& cfg);

// Writes Marshal(cfg) over path, owner-only (0600). The new text goes to a temporary file
// beside it that is renamed over the old one, so a reader or a crash never sees half a file.
// A write error is returned unchanged; a file marked read-only by tamper protection is not
// rewritten (platform::ErrMarkedReadOnly).
Status Save(const std::string& path, const Config& cfg);

// PROGRAMDATA (or this machine's default) joined with Torvane/agent.yaml.
std::string DefaultPath();
// PROGRAMDATA (or this machine's default) joined with Torvane/state.
std::string systemStateDir();
// "~" alone becomes the user's home folder; "~/rest" and "~\rest" the home folder joined
// with rest. Anything else, or any text when the home folder is unknown, is returned as it is.
std::string expandTilde(std::string_view path);
// The hosted control plane's address, used when neither the file nor the environment gives one.
std::string DefaultControlPlaneURL();

}  // namespace torvane::config
