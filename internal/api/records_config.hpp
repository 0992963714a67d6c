// Records of the configuration exchange with the control plane: the answer of
// /v1/agent/config as it arrives (ConfigAnswer), the agent's own ConfigResponse built from it
// (gateways turned into WireGuard peers), the nested records both share, and the body of the
// posture-carrying configuration request.
//
// Nested records that Go holds by pointer are std::shared_ptr (no value: key absent or null;
// copies of a ConfigResponse share them); optional scalars whose absence means something
// different from zero (a service route's port, posture_policy_enabled) are std::optional.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/records_codec.hpp"
#include "internal/base/error.hpp"

namespace torvane::api {

// Every peer gets this persistent keepalive; the control plane sends none.
inline constexpr int64_t kPeerKeepaliveSeconds = 25;
// A required resolver pool bigger than this is refused rather than applied.
inline constexpr size_t kMaxDNSResolverAddresses = 512;

inline const Error ErrInvalidDNSResolverPolicy{"invalid DNS resolver policy"};

struct ServiceRoute {
  std::string PolicyID;
  std::string ServiceID;
  std::string CIDR;
  std::string Protocol;
  std::optional<int64_t> Port;  // none: every port
  int64_t Priority = 0;
  std::string Effect;
  bool Bidirectional = false;
  bool operator==(const ServiceRoute&) const = default;
};

struct GatewayChoice {
  std::string GatewayID;
  int64_t Priority = 0;
  std::string HealthStatus;
  int64_t LatencyMs = 0;
  bool operator==(const GatewayChoice&) const = default;
};

struct SmartServiceRoute {
  std::string ServiceID;
  std::string Name;
  std::string CIDR;
  std::string Protocol;
  std::optional<int64_t> Port;  // none: every port
  std::vector<GatewayChoice> Gateways;
  bool operator==(const SmartServiceRoute&) const = default;
};

struct Candidate {
  std::string IP;
  int64_t Port = 0;
  std::string Proto;
  std::string Type;  // "host" or "srflx"
  bool operator==(const Candidate&) const = default;
};

struct DevicePolicy {
  std::string AutoConnect;
  std::string LaunchOnStartup;
  std::string KillSwitch;
  std::string DisableDisconnect;
  std::string MinAgentVersion;
  int64_t SessionTimeoutHours = 0;
  std::string TamperProtection;
  std::string TrustedNetworks;
  std::string CaptivePortalDetection;
  std::string DNSServers;
  std::string LogLevelOverride;
  std::string UninstallTokenHash;
  bool operator==(const DevicePolicy&) const = default;
};

struct DNSRecord {
  std::string FQDN;
  std::string IP;
  std::string ServiceID;
  bool operator==(const DNSRecord&) const = default;
};

struct DNSConfig {
  bool Enabled = false;
  std::string DomainSuffix;
  std::vector<DNSRecord> Records;
  bool operator==(const DNSConfig&) const = default;
};

struct BlockPageConfig {
  std::string BrandName;
  std::string Title;
  std::string Message;
  std::string LogoURL;
  std::string SupportURL;
  bool ShowCorrelationID = false;
  bool operator==(const BlockPageConfig&) const = default;
};

struct WebProxyConfig {
  bool Enabled = false;
  std::string ProxyURL;
  std::string PACURL;
  std::string TLSInspectionMode;
  std::string TLSInspectionRotationPhase;
  std::string TLSInspectionTrustState;
  std::string TLSInspectionCA;
  std::string TLSInspectionCAFingerprint;
  int64_t TLSInspectionCAGeneration = 0;
  std::string TLSInspectionPendingCA;
  std::string TLSInspectionPendingCAFingerprint;
  int64_t TLSInspectionPendingCAGeneration = 0;
  std::vector<std::string> TLSInspectionReadyGatewayIDs;
  bool operator==(const WebProxyConfig&) const = default;
};

struct PostureViolation {
  std::string CheckType;
  std::string Message;
  std::string Severity;
  std::string Required;
  std::string Actual;
  bool operator==(const PostureViolation&) const = default;
};

struct PostureEvaluationResult {
  bool Compliant = false;
  int64_t TrustScore = 0;
  std::vector<PostureViolation> Violations;
  std::string Action;
  std::optional<bool> PolicyEnabled;  // absent and false differ
  bool operator==(const PostureEvaluationResult&) const = default;
};

// Decoded strictly: both keys must hold values and the pool is capped (decoding fails with
// ErrInvalidDNSResolverPolicy), wherever the record is decoded.
struct DNSResolverPolicy {
  bool Required = false;
  std::vector<std::string> Addresses;
  bool operator==(const DNSResolverPolicy&) const = default;
};

struct PostureCheck {
  std::string Type;
  bool Passed = false;
  bool TimedOut = false;
  std::string Value;
  std::string Details;
  std::string Error;
  std::string CheckedAt;  // RFC 3339
  bool operator==(const PostureCheck&) const = default;
};

struct PostureSnapshot {
  std::vector<PostureCheck> Checks;
  int64_t TrustScore = 0;
  std::string CollectedAt;  // RFC 3339
  std::string Platform;
  std::string Arch;
  std::string AgentVersion;
  bool operator==(const PostureSnapshot&) const = default;
};

// Body of POST /v1/agent/config.
struct ConfigRequest {
  std::string AgentID;
  std::string CurrentVersion;
  std::shared_ptr<PostureSnapshot> Posture;
};

// One gateway as a WireGuard peer.
struct PeerConfig {
  std::string ID;
  std::string Name;
  std::string Endpoint;
  std::string PublicKey;
  std::string Region;
  double Lat = 0;
  double Lon = 0;
  std::string TunnelAddress;
  std::string TunnelIPv6;
  std::vector<std::string> AllowedIPs;
  int64_t Keepalive = 0;
  std::vector<Candidate> Candidates;
  std::vector<ServiceRoute> AllowedServices;
  std::vector<ServiceRoute> DeniedServices;
  bool ExitCapable = false;
  bool ExitEnabled = false;
  bool operator==(const PeerConfig&) const = default;
};

struct ExitPolicy {
  std::string Mode;           // "require" or "optional"
  std::string SelectionMode;  // "specific" picks one exit gateway
  std::vector<std::string> AllowedGatewayIDs;
  std::vector<std::string> AllowedRegions;
  std::vector<std::string> AllowedPublicPopIDs;
  std::string PublicPathPreference;  // "prefer_public" or "public_only"
  int64_t Priority = 0;
  bool RequireFailOpen = false;
  bool operator==(const ExitPolicy&) const = default;
};

// ExitPolicy's fields at top level plus the exit gateways as peers.
struct ExitConfig : ExitPolicy {
  std::vector<PeerConfig> Gateways;
  bool operator==(const ExitConfig&) const = default;
};

// The agent's record of one configuration answer.
struct ConfigResponse {
  std::shared_ptr<api::DNSResolverPolicy> DNSResolverPolicy;
  std::string PolicyVersion;
  std::vector<std::string> STUNServers;
  std::vector<PeerConfig> Peers;
  std::string DNS;
  std::string DNSFailureMode;
  std::string TunnelCIDR;
  std::string TunnelIPv6;
  std::string TunnelIPv6CIDR;
  std::vector<std::string> AllowedRoutes;
  std::vector<ServiceRoute> AllowedServices;
  std::vector<ServiceRoute> DeniedServices;
  std::vector<SmartServiceRoute> ServiceRoutes;
  std::shared_ptr<ExitConfig> Exit;
  std::shared_ptr<api::DevicePolicy> DevicePolicy;
  std::shared_ptr<api::DNSConfig> DNSConfig;
  std::shared_ptr<BlockPageConfig> BlockPage;
  std::shared_ptr<WebProxyConfig> WebProxy;
  std::shared_ptr<PostureEvaluationResult> Admission;
  bool AdmissionDenied = false;
  std::string RegisteredPublicKey;
  double AgentLat = 0;
  double AgentLon = 0;
  std::string OrgName;
  std::string UserEmail;
};

// The configuration answer as the control plane sends it.

// An exit gateway entry: the keys of a gateway entry without allowed_ips and services.
struct ExitGatewayEntry {
  std::string ID;
  std::string Name;
  std::string PublicKey;
  std::string Endpoint;
  std::string Region;
  double Lat = 0;
  double Lon = 0;
  std::string TunnelAddress;
  std::string TunnelIPv6;
  std::vector<Candidate> Candidates;
  bool ExitCapable = false;
  bool ExitEnabled = false;
  bool operator==(const ExitGatewayEntry&) const = default;
};

struct GatewayEntry : ExitGatewayEntry {
  std::vector<std::string> AllowedIPs;
  std::vector<ServiceRoute> Services;
  bool operator==(const GatewayEntry&) const = default;
};

struct ExitSection : ExitPolicy {
  std::vector<ExitGatewayEntry> Gateways;
  bool operator==(const ExitSection&) const = default;
};

struct ConfigAnswer {
  std::string PolicyVersion;
  std::vector<std::string> STUNServers;
  std::vector<GatewayEntry> Gateways;
  std::vector<std::string> AllowedRoutes;
  std::vector<ServiceRoute> AllowedServices;
  std::vector<ServiceRoute> DeniedServices;
  std::string DNS;
  std::string DNSFailureMode;
  std::shared_ptr<api::DNSResolverPolicy> DNSResolverPolicy;
  std::string TunnelCIDR;
  std::string TunnelIPv6;
  std::string TunnelIPv6CIDR;
  double AgentLat = 0;
  double AgentLon = 0;
  std::string RegisteredPublicKey;
  std::shared_ptr<ExitSection> Exit;
  std::string OrgName;
  std::string UserEmail;
  std::shared_ptr<api::DevicePolicy> DevicePolicy;
  std::shared_ptr<api::DNSConfig> DNSConfig;
  std::shared_ptr<BlockPageConfig> BlockPage;
  std::shared_ptr<WebProxyConfig> WebProxy;
  std::shared_ptr<PostureEvaluationResult> Admission;
  bool AdmissionDenied = false;
  std::vector<SmartServiceRoute> ServiceRoutes;
};

// Gateways become peers (keepalive 25, the answer's routes and services as fallbacks, its
// denied services on every peer); exit gateways become peers for the two default routes.
ConfigResponse toConfigResponse(const ConfigAnswer& answer);

// The body of a 200 configuration answer, decoded and converted; a decoding error of any
// nested record (an invalid dns_resolver_policy included) fails the whole answer.
Result<ConfigResponse> decodeConfigAnswer(std::string_view body);

// The strict DNS-resolver policy decoding, used wherever the record is decoded: a JSON error
// unchanged, or ErrInvalidDNSResolverPolicy.
Result<DNSResolverPolicy> decodeDNSResolverPolicy(std::string_view body);

TORVANE_RECORD_DECLARE(ServiceRoute)
TORVANE_RECORD_DECLARE(GatewayChoice)
TORVANE_RECORD_DECLARE(SmartServiceRoute)
TORVANE_RECORD_DECLARE(Candidate)
TORVANE_RECORD_DECLARE(DevicePolicy)
TORVANE_RECORD_DECLARE(DNSRecord)
TORVANE_RECORD_DECLARE(DNSConfig)
TORVANE_RECORD_DECLARE(BlockPageConfig)
TORVANE_RECORD_DECLARE(WebProxyConfig)
TORVANE_RECORD_DECLARE(PostureViolation)
TORVANE_RECORD_DECLARE(PostureEvaluationResult)
TORVANE_RECORD_DECLARE(DNSResolverPolicy)
TORVANE_RECORD_DECLARE(PostureCheck)
TORVANE_RECORD_DECLARE(PostureSnapshot)
TORVANE_RECORD_DECLARE(ConfigRequest)
TORVANE_RECORD_DECLARE(PeerConfig)
TORVANE_RECORD_DECLARE(ExitPolicy)
TORVANE_RECORD_DECLARE(ExitConfig)
TORVANE_RECORD_DECLARE(ConfigResponse)
TORVANE_RECORD_DECLARE(ExitGatewayEntry)
TORVANE_RECORD_DECLARE(GatewayEntry)
TORVANE_RECORD_DECLARE(ExitSection)
TORVANE_RECORD_DECLARE(ConfigAnswer)

}  // namespace torvane::api
