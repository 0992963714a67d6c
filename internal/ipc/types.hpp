// The records that cross the agent's local pipe, and their JSON forms. Both ends decode into
// their own copies, so the encoding is the contract: keys in field order, "omit" fields left
// out when empty, durations as integer nanoseconds, times as RFC 3339 texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record_codec.hpp"

namespace torvane::ipc {

using json::Json;

// The longest answer line, line feed excluded, is one byte less. The server never sends a
// longer one and the client accepts any shorter one. It holds the largest "GetLogs" answer:
// the agent reads at most 1 MiB of its log, and JSON escaping can grow a byte to six.
inline constexpr size_t kMaxAnswerBytes = 8u << 20;

// ---- envelopes ----

struct Request {
  std::string ID;
  std::string Method;
  // The method's arguments, kept undecoded until the method is known. nullopt: no "payload".
  std::optional<Json> Payload;
};

struct Response {
  std::string ID;
  bool OK = false;
  std::string Error;
  // The method's result; nullopt: no "result".
  std::optional<Json> Result;
};

// ---- status ----

struct DNSBlockNotice {
  std::string Domain;
  std::string CorrelationID;
  std::string Category;
  std::string ReasonCode;
  std::string At;

  bool operator==(const DNSBlockNotice&) const = default;
};

struct DNSProxyStats {
  uint64_t Queries = 0;
  uint64_t Answered = 0;
  uint64_t StaleServed = 0;
  uint64_t ClientFailures = 0;
  uint64_t Failovers = 0;
  uint64_t OutageEpisodes = 0;
  uint64_t UpstreamAttempts = 0;
  uint64_t UpstreamTimeouts = 0;
  uint64_t UpstreamNetErrors = 0;
  uint64_t UpstreamServfails = 0;
  uint64_t UpstreamRefused = 0;
  uint64_t UpstreamUnusable = 0;
  uint64_t LatencyLE100ms = 0;
  uint64_t LatencyLE500ms = 0;
  uint64_t LatencyLE1s = 0;
  uint64_t LatencyLE2500ms = 0;
  uint64_t LatencyGT2500ms = 0;

  bool operator==(const DNSProxyStats&) const = default;
};

struct PeerInfo {
  std::string ID;
  std::string Name;
  std::string Region;
  std::string Type;
  std::string Status;
  std::string Latency;
  std::string LastHandshake;
  std::string Endpoint;
  double Lat = 0;
  double Lon = 0;
  std::vector<std::string> AllowedIPs;
  bool ExitCapable = false;
  bool ExitEnabled = false;

  bool operator==(const PeerInfo&) const = default;
};

struct PostureCheckResult {
  std::string Type;
  bool Passed = false;
  bool TimedOut = false;
  std::string Value;
  std::string Details;
  std::string Remediation;
  std::string RemediationURL;
  std::string Severity;

  bool operator==(const PostureCheckResult&) const = default;
};

struct AccessDenialInfo {
  std::string Reason;
  std::string Title;
  std::string Description;
  std::vector<PostureCheckResult> FailedChecks;
  int64_t TotalChecks = 0;
  int64_t FailedCount = 0;
  std::string PolicyName;
  std::string EvaluatedAt;
  std::string ServiceName;
  std::string ContactEmail;
  std::string ContactURL;
  bool CanSelfRemediate = false;

  bool operator==(const AccessDenialInfo&) const = default;
};

// The words of StatusResult::PostureVerdictSource.
inline constexpr std::string_view kPostureVerdictControlPlane = "control_plane";
inline constexpr std::string_view kPostureVerdictLocal = "local";

struct StatusResult {
  std::optional<DNSBlockNotice> DNSBlock;
  bool DNSResolverPoolUnavailable = false;
  std::string AgentStatus;
  std::string ConnectionState;
  std::string ConnectionSubtext;
  int64_t GatewaysTotal = 0;
  int64_t GatewaysConnected = 0;
  bool Connected = false;
  std::string GatewayID;
  std::string GatewayRegion;
  double GatewayLat = 0;
  double GatewayLon = 0;
  double AgentLat = 0;
  double AgentLon = 0;
  std::string TunnelIP;
  std::string PolicyVersion;
  std::vector<PeerInfo> Peers;
  std::string ExitNodeID;
  std::string ExitNodeRegion;
  std::string ExitNodeStatus;
  std::string ExitEgressIP;
  std::string ExitNodeMode;
  bool ExitNodeEnabled = false;
  std::string SelectedExitNodeID;
  bool ExitSelectionAuto = false;
  std::string ExitSwitchNotice;
  int64_t ExitSwitchAt = 0;
  std::string LastPolicySync;
  uint64_t RXBytes = 0;
  uint64_t TXBytes = 0;
  std::string LastError;
  std::string ComplianceState;
  std::string LastVerifiedAt;
  std::vector<std::string> VerificationIssues;
  bool FailClosed = false;
  bool UpgradeRequired = false;
  std::string MinVersion;
  std::string DownloadURL;
  bool UpdateAvailable = false;
  std::string UpdateVersion;
  std::string UpdateState;
  std::string UpdateError;
  int64_t UpdateProgress = 0;
  std::string UpdateCheckedAt;
  int64_t LatencyMs = 0;
  std::string SessionDuration;
  int64_t SessionStartTime = 0;
  std::string FarwayPolicyState;
  int64_t PostureScore = 0;
  bool PostureCompliant = false;
  std::optional<bool> PosturePolicyEnabled;  // nullopt: unknown, left out
  // What PostureCompliant rests on: the control plane's verdict or the local checks.
  std::string PostureVerdictSource;
  std::vector<PostureCheckResult> PostureChecks;
  bool AccessDenied = false;
  std::optional<AccessDenialInfo> AccessDenial;
  std::string EnforcedAutoConnect;
  std::string EnforcedLaunchOnStartup;
  std::string EnforcedKillSwitch;
  std::string EnforcedDisableDisconnect;
  std::string EnforcedMinAgentVersion;
  int64_t EnforcedSessionTimeoutHours = 0;
  std::string EnforcedTamperProtection;
  std::string EnforcedTrustedNetworks;
  std::string EnforcedCaptivePortalDetection;
  std::string EnforcedDNSServers;
  std::string EnforcedLogLevelOverride;
  bool KillSwitchActive = false;
  // Why a kill switch the device policy enforces is not up (its raise failed; it is retried).
  std::string KillSwitchError;
  // The switch is not raised, yet rules of it still hold and block what they blocked: those an
  // earlier run of the agent left (its own raise failed or has not run yet), or its own that a
  // lowering could not take away (KillSwitchLowerError says why).
  bool KillSwitchKeptRules = false;
  // Why the switch's last lowering left rules in force; it is tried again until none remain.
  std::string KillSwitchLowerError;
  std::string VersionCompliance;
  std::string MinVersionRequired;
  bool OnTrustedNetwork = false;
  bool CaptivePortalDetected = false;
  std::string TrustPolicyMode;
  bool TrustPolicyCompliant = false;
  bool UserIPCAvailable = false;
  std::string UserIPCReason;
  std::vector<std::string> ConflictingDNSResolvers;
  std::string DNSRedirectError;
  std::string DNSVerificationState;
  std::string DNSVerificationReason;
  std::vector<std::string> DNSVerificationDetails;
  std::string DNSVerificationCheckedAt;
  std::string DNSFailureMode;
  std::string DNSLeakGuardState;
  std::string DNSLeakGuardError;
  std::string TLSInspectionTrustState;
  std::string TLSInspectionTrustFingerprint;
  int64_t TLSInspectionTrustGeneration = 0;
  std::string TLSInspectionTrustError;
  std::string WebProxySteering;
  std::string WebProxySteeringError;
  int64_t DNSDegradedSeconds = 0;
  std::optional<DNSProxyStats> DNSProxy;

  bool operator==(const StatusResult&) const = default;
};

// ---- settings ----

struct SettingsResult {
  std::string LogLevel;
  bool LaunchOnStartup = false;
  bool AutoConnect = false;
  std::string EnforcedAutoConnect;
  std::string EnforcedLaunchOnStartup;
  std::string EnforcedKillSwitch;
  std::string EnforcedDisableDisconnect;
  std::string EnforcedMinAgentVersion;
  int64_t EnforcedSessionTimeoutHours = 0;
  std::string EnforcedTamperProtection;
  std::string EnforcedTrustedNetworks;
  std::string EnforcedCaptivePortalDetection;
  std::string EnforcedDNSServers;
  std::string EnforcedLogLevelOverride;
};

struct ApplySettingsArgs {
  std::string LogLevel;  // empty keeps the current level
  // nullopt (null on the wire) keeps the pins; an empty list clears them.
  std::optional<std::vector<std::string>> TLSPins;
  std::optional<bool> LaunchOnStartup;  // nullopt keeps the preference
  std::optional<bool> AutoConnect;
};

// ---- sign-in ----

struct LoginStartResult {
  std::string UserCodeURL;
  std::string DeviceCode;
  Duration ExpiresIn{0};
  Duration PollEvery{0};
  bool AutoLoginSucceeded = false;
};

struct LoginStatusResult {
  bool Authorized = false;
  std::string AgentID;
  std::string TenantID;
  std::string OrgName;
  std::string Email;
  std::string Error;
};

// ---- accounts ----

struct AccountSummary {
  std::string ID;
  std::string TenantID;
  std::string OrgName;
  std::string UserEmail;
  std::string EnrollmentMethod;
  std::string CreatedAt;
  std::string LastUsed;
  bool Active = false;
};

struct AccountsListResult {
  std::string ActiveID;
  std::vector<AccountSummary> Accounts;  // empty is written as null, as the agent sends it
};

// ---- Farway ----

struct FarwayStatusResult {
  std::string State;
  std::string PeerID;
  std::string PopID;
  std::string PopRegion;
  std::string EndpointHostPort;
  // Always written; nullopt is Go's zero time, "0001-01-01T00:00:00Z" on the wire (a year
  // the clock's time points cannot hold).
  std::optional<TimePoint> ExpiresAt;
  std::string LastErrorMessage;
};

struct FarwaySwitchRegionArgs {
  std::string Region;
  std::string Trigger;
};

struct FarwayRevokeArgs {
  std::string Reason;
};

// ---- payloads of the other methods (one or two fields each) ----

struct FailoverArgs {  // "Failover"
  std::string GatewayID;
};
struct AccountArgs {  // "SwitchAccount", "RemoveAccount"
  std::string AccountID;
};
struct SelectExitNodeArgs {  // "SelectExitNode"
  std::string ExitNodeID;
};
struct TokenLoginArgs {  // "StartTokenLogin"
  std::string Token;
};
struct OIDCLoginArgs {  // "StartOIDCLogin"
  std::string Token;
  std::string TenantID;
};
struct GetLogsArgs {  // "GetLogs"
  int64_t Tail = 0;
};
struct SetExitNodeEnabledArgs {  // "SetExitNodeEnabled"
  bool Enabled = false;
};

using json::kZeroTimeText;

// ---- JSON ----
// to_json gives the record's object (Json j = record;). decode fills `out` from a value the
// way Go's json.Unmarshal does: unknown keys are ignored, missing keys and nulls leave fields
// as they are, a wrong type fails with Go's "json: cannot unmarshal ..." text.

// Every record that crosses the pipe; X(T) is applied to each.
#define TORVANE_IPC_RECORDS(X) \
  X(Request) \
  X(Response) \
  X(DNSBlockNotice) \
  X(DNSProxyStats) \
  X(PeerInfo) \
  X(PostureCheckResult) \
  X(AccessDenialInfo) \
  X(StatusResult) \
  X(SettingsResult) \
  X(ApplySettingsArgs) \
  X(LoginStartResult) \
  X(LoginStatusResult) \
  X(AccountSummary) \
  X(AccountsListResult) \
  X(FarwayStatusResult) \
  X(FarwaySwitchRegionArgs) \
  X(FarwayRevokeArgs) \
  X(FailoverArgs) \
  X(AccountArgs) \
  X(SelectExitNodeArgs) \
  X(TokenLoginArgs) \
  X(OIDCLoginArgs) \
  X(GetLogsArgs) \
  X(SetExitNodeEnabledArgs)

#define TORVANE_IPC_DECLARE(T) \
  TORVANE_RECORD_DECLARE(T)    \
  Status decode(const Json& j, T& out);
TORVANE_IPC_RECORDS(TORVANE_IPC_DECLARE)
#undef TORVANE_IPC_DECLARE

// The compact wire text of a record (Go's json.Marshal).
template <class T>
std::string marshal(const T& v) {
  return json::marshalRecord(v);
}

// Parses text and decodes it into a fresh record.
template <class T>
Result<T> unmarshal(std::string_view text) {
  return json::unmarshalRecord<T>(text);
}

// One request line as the server reads it: exactly one JSON object whose "id" and "method"
// are strings (or absent). Anything else is an error; the server answers it "invalid json".
Result<Request> parseRequest(std::string_view line);

}  // namespace torvane::ipc
