// Records of the control-plane exchanges other than the configuration: the heartbeat request
// and answer, registration, the identity check, the Farway desired region and the body of an
// upgrade demand. Conventions as in records_config.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/records_codec.hpp"
#include "internal/api/records_config.hpp"

namespace torvane::api {

struct SystemLoad {
  double CPU = 0;  // percent
  double Mem = 0;  // percent
  bool operator==(const SystemLoad&) const = default;
};

struct CandidateHit {
  std::string IP;
  int64_t Port = 0;
  std::string Proto;
  int64_t Attempts = 0;
  bool Success = false;
  std::string ErrorText;
  bool operator==(const CandidateHit&) const = default;
};

struct PunchStat {
  std::string PeerPublicKey;
  int64_t Successes = 0;
  int64_t Failures = 0;
  std::vector<CandidateHit> Candidates;
  bool operator==(const PunchStat&) const = default;
};

struct FailoverEventReport {
  std::string Timestamp;
  std::string Route;
  std::string FromGateway;
  std::string ToGateway;
  std::string Reason;
  bool Automatic = false;
  bool operator==(const FailoverEventReport&) const = default;
};

struct GatewayHealthReport {
  std::string GatewayID;
  std::string Status;
  int64_t LatencyMs = 0;
  std::string LastHandshake;
  int64_t ConsecutiveFail = 0;
  bool operator==(const GatewayHealthReport&) const = default;
};

// Body of POST /v1/agent/heartbeat.
struct HeartbeatRequest {
  std::string AgentID;
  std::string TenantID;
  int64_t RXBytes = 0;
  int64_t TXBytes = 0;
  int64_t ConnectedGateways = 0;
  api::SystemLoad SystemLoad;
  std::vector<Candidate> Candidates;
  std::string NATType;
  std::vector<PunchStat> PunchStats;
  std::string GatewayID;
  std::string TunnelIP;
  bool Connected = false;
  std::string OS;
  std::string Version;
  std::string PolicyVersion;
  std::vector<std::string> AllowedRoutes;
  std::shared_ptr<PostureSnapshot> Posture;
  std::string DNSFailureMode;
  std::string DNSResolverState;
  std::string DNSResolverReason;
  std::string DNSResolverCheckedAt;
  std::optional<bool> DNSStrictGuardActive;  // absent and false differ
  std::string DNSStrictGuardApplyError;
  std::string TLSInspectionTrustState;
  std::string TLSInspectionTrustFingerprint;
  int64_t TLSInspectionTrustGeneration = 0;
  std::string TLSInspectionActiveTrustFingerprint;
  int64_t TLSInspectionActiveTrustGeneration = 0;
  std::string TLSInspectionPendingTrustFingerprint;
  int64_t TLSInspectionPendingTrustGeneration = 0;
  std::string TLSInspectionTrustError;
  std::vector<FailoverEventReport> FailoverEvents;
  std::vector<GatewayHealthReport> GatewayHealth;
  std::string FarwayRegion;
  bool FarwayRulePinned = false;
};

struct Command {
  std::string Type;
  std::string PolicyVersion;
  std::string GatewayID;
  std::string Route;
  int64_t Duration = 0;
  bool operator==(const Command&) const = default;
};

struct ServiceHealthUpdate {
  std::string ServiceID;
  std::string GatewayID;
  std::string Status;
  int64_t LatencyMS = 0;
  std::string CheckedAt;  // RFC 3339
  bool operator==(const ServiceHealthUpdate&) const = default;
};

// Answer of a 200 heartbeat.
struct HeartbeatResponse {
  std::vector<Command> Commands;
  bool Revoked = false;
  bool PostureCompliant = false;  // absent reads as not compliant
  std::vector<PostureViolation> PostureViolations;
  std::string PostureAction;
  std::optional<bool> PosturePolicyEnabled;  // absent and false differ
  std::vector<ServiceHealthUpdate> ServiceHealth;
  bool operator==(const HeartbeatResponse&) const = default;
};

// Body of POST /v1/agent/register.
struct RegisterRequest {
  std::string AgentID;  // only when re-registering
  std::string Hostname;
  std::string WGPublicKey;
  std::string Platform;  // "windows/amd64"
  std::vector<Candidate> Candidates;
  std::string Version;
  bool operator==(const RegisterRequest&) const = default;
};

struct RegisterResponse {
  std::string AgentID;
  std::string TenantID;
  std::string ConfigVersion;
  std::string TunnelCIDR;
  std::string TunnelIPv6;
  std::string TunnelIPv6CIDR;
  bool operator==(const RegisterResponse&) const = default;
};

// Answer of GET /v1/agent/identity.
struct AgentIdentityResponse {
  std::string TunnelCIDR;
  std::string TunnelIPv6;
  std::string TunnelIPv6CIDR;
  bool operator==(const AgentIdentityResponse&) const = default;
};

// Answer of GET /v1/agent/kelvo-farway/desired-region.
struct DesiredFarwayRegionResponse {
  std::string Region;
  std::string Current;
  bool Changed = false;
  std::string RuleID;
  std::string SelectionMode;
  bool Degraded = false;
  bool operator==(const DesiredFarwayRegionResponse&) const = default;
};

// Body of an HTTP 426 answer.
struct UpgradeInfo {
  std::string MinVersion;
  std::string DownloadURL;
  std::string Message;
  bool operator==(const UpgradeInfo&) const = default;
};

TORVANE_RECORD_DECLARE(SystemLoad)
TORVANE_RECORD_DECLARE(CandidateHit)
TORVANE_RECORD_DECLARE(PunchStat)
TORVANE_RECORD_DECLARE(FailoverEventReport)
TORVANE_RECORD_DECLARE(GatewayHealthReport)
TORVANE_RECORD_DECLARE(HeartbeatRequest)
TORVANE_RECORD_DECLARE(Command)
TORVANE_RECORD_DECLARE(ServiceHealthUpdate)
TORVANE_RECORD_DECLARE(HeartbeatResponse)
TORVANE_RECORD_DECLARE(RegisterRequest)
TORVANE_RECORD_DECLARE(RegisterResponse)
TORVANE_RECORD_DECLARE(AgentIdentityResponse)
TORVANE_RECORD_DECLARE(DesiredFarwayRegionResponse)
TORVANE_RECORD_DECLARE(UpgradeInfo)

}  // namespace torvane::api
