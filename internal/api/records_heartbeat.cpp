#include "internal/api/records_heartbeat.hpp"

namespace torvane::json {

template <>
struct Fields<api::SystemLoad> {
  static constexpr std::string_view goType = "api.SystemLoad";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("cpu", r.CPU, always);
    f("mem", r.Mem, always);
  }
};

template <>
struct Fields<api::CandidateHit> {
  static constexpr std::string_view goType = "api.CandidateHit";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("ip", r.IP, always);
    f("port", r.Port, always);
    f("proto", r.Proto, always);
    f("attempts", r.Attempts, always);
    f("success", r.Success, always);
    f("error", r.ErrorText, omit);
  }
};

template <>
struct Fields<api::PunchStat> {
  static constexpr std::string_view goType = "api.PunchStat";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("peer_public_key", r.PeerPublicKey, always);
    f("successes", r.Successes, always);
    f("failures", r.Failures, always);
    f("candidates", r.Candidates, omit);
  }
};

template <>
struct Fields<api::FailoverEventReport> {
  static constexpr std::string_view goType = "api.FailoverEventReport";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("timestamp", r.Timestamp, always);
    f("route", r.Route, always);
    f("from_gateway", r.FromGateway, always);
    f("to_gateway", r.ToGateway, always);
    f("reason", r.Reason, always);
    f("automatic", r.Automatic, always);
  }
};

template <>
struct Fields<api::GatewayHealthReport> {
  static constexpr std::string_view goType = "api.GatewayHealthReport";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("gateway_id", r.GatewayID, always);
    f("status", r.Status, always);
    f("latency_ms", r.LatencyMs, omit);
    f("last_handshake", r.LastHandshake, omit);
    f("consecutive_fail", r.ConsecutiveFail, omit);
  }
};

template <>
struct Fields<api::HeartbeatRequest> {
  static constexpr std::string_view goType = "api.HeartbeatRequest";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("agent_id", r.AgentID, always);
    f("tenant_id", r.TenantID, always);
    f("rx_bytes", r.RXBytes, always);
    f("tx_bytes", r.TXBytes, always);
    f("connected_gateways", r.ConnectedGateways, always);
    f("system_load", r.SystemLoad, always);
    f("candidates", r.Candidates, omit);
    f("nat_type", r.NATType, omit);
    f("punch_stats", r.PunchStats, omit);
    f("gateway_id", r.GatewayID, omit);
    f("tunnel_ip", r.TunnelIP, omit);
    f("connected", r.Connected, always);
    f("os", r.OS, omit);
    f("version", r.Version, omit);
    f("policy_version", r.PolicyVersion, omit);
    f("allowed_routes", r.AllowedRoutes, omit);
    f("posture", r.Posture, omit);
    f("dns_failure_mode", r.DNSFailureMode, omit);
    f("dns_resolver_state", r.DNSResolverState, omit);
    f("dns_resolver_reason", r.DNSResolverReason, omit);
    f("dns_resolver_checked_at", r.DNSResolverCheckedAt, omit);
    f("dns_strict_guard_active", r.DNSStrictGuardActive, omit);
    f("dns_strict_guard_apply_error", r.DNSStrictGuardApplyError, omit);
    f("tls_inspection_trust_state", r.TLSInspectionTrustState, omit);
    f("tls_inspection_trust_fingerprint", r.TLSInspectionTrustFingerprint, omit);
    f("tls_inspection_trust_generation", r.TLSInspectionTrustGeneration, omit);
    f("tls_inspection_active_trust_fingerprint", r.TLSInspectionActiveTrustFingerprint, omit);
    f("tls_inspection_active_trust_generation", r.TLSInspectionActiveTrustGeneration, omit);
    f("tls_inspection_pending_trust_fingerprint", r.TLSInspectionPendingTrustFingerprint, omit);
    f("tls_inspection_pending_trust_generation", r.TLSInspectionPendingTrustGeneration, omit);
    f("tls_inspection_trust_error", r.TLSInspectionTrustError, omit);
    f("failover_events", r.FailoverEvents, omit);
    f("gateway_health", r.GatewayHealth, omit);
    f("farway_region", r.FarwayRegion, omit);
    f("farway_rule_pinned", r.FarwayRulePinned, omit);
  }
};

template <>
struct Fields<api::Command> {
  static constexpr std::string_view goType = "api.Command";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("type", r.Type, always);
    f("policy_version", r.PolicyVersion, omit);
    f("gateway_id", r.GatewayID, omit);
    f("route", r.Route, omit);
    f("duration", r.Duration, omit);
  }
};

template <>
struct Fields<api::ServiceHealthUpdate> {
  static constexpr std::string_view goType = "api.ServiceHealthUpdate";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("service_id", r.ServiceID, always);
    f("gateway_id", r.GatewayID, always);
    f("status", r.Status, always);
    f("latency_ms", r.LatencyMS, always);
    f("checked_at", r.CheckedAt, always);
  }
};

template <>
struct Fields<api::HeartbeatResponse> {
  static constexpr std::string_view goType = "api.HeartbeatResponse";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("commands", r.Commands, omit);
    f("revoked", r.Revoked, omit);
    f("posture_compliant", r.PostureCompliant, omit);
    f("posture_violations", r.PostureViolations, omit);
    f("posture_action", r.PostureAction, omit);
    f("posture_policy_enabled", r.PosturePolicyEnabled, omit);
    f("service_health", r.ServiceHealth, omit);
  }
};

template <>
struct Fields<api::RegisterRequest> {
  static constexpr std::string_view goType = "api.RegisterRequest";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("agent_id", r.AgentID, omit);
    f("hostname", r.Hostname, always);
    f("public_wg_key", r.WGPublicKey, always);
    f("platform", r.Platform, always);
    f("candidates", r.Candidates, omit);
    f("version", r.Version, omit);
  }
};

template <>
struct Fields<api::RegisterResponse> {
  static constexpr std::string_view goType = "api.RegisterResponse";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("agent_id", r.AgentID, always);
    f("tenant_id", r.TenantID, always);
    f("config_version", r.ConfigVersion, always);
    f("tunnel_cidr", r.TunnelCIDR, always);
    f("tunnel_ipv6", r.TunnelIPv6, omit);
    f("tunnel_ipv6_cidr", r.TunnelIPv6CIDR, omit);
  }
};

template <>
struct Fields<api::AgentIdentityResponse> {
  static constexpr std::string_view goType = "api.AgentIdentityResponse";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("tunnel_cidr", r.TunnelCIDR, always);
    f("tunnel_ipv6", r.TunnelIPv6, omit);
    f("tunnel_ipv6_cidr", r.TunnelIPv6CIDR, omit);
  }
};

template <>
struct Fields<api::DesiredFarwayRegionResponse> {
  static constexpr std::string_view goType = "api.DesiredFarwayRegionResponse";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("region", r.Region, always);
    f("current", r.Current, always);
    f("changed", r.Changed, always);
    f("rule_id", r.RuleID, always);
    f("selection_mode", r.SelectionMode, always);
    f("degraded", r.Degraded, always);
  }
};

template <>
struct Fields<api::UpgradeInfo> {
  static constexpr std::string_view goType = "api.UpgradeInfo";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("min_version", r.MinVersion, always);
    f("download_url", r.DownloadURL, always);
    f("message", r.Message, always);
  }
};

}  // namespace torvane::json

namespace torvane::api {

TORVANE_RECORD_DEFINE(SystemLoad)
TORVANE_RECORD_DEFINE(CandidateHit)
TORVANE_RECORD_DEFINE(PunchStat)
TORVANE_RECORD_DEFINE(FailoverEventReport)
TORVANE_RECORD_DEFINE(GatewayHealthReport)
TORVANE_RECORD_DEFINE(HeartbeatRequest)
TORVANE_RECORD_DEFINE(Command)
TORVANE_RECORD_DEFINE(ServiceHealthUpdate)
TORVANE_RECORD_DEFINE(HeartbeatResponse)
TORVANE_RECORD_DEFINE(RegisterRequest)
TORVANE_RECORD_DEFINE(RegisterResponse)
TORVANE_RECORD_DEFINE(AgentIdentityResponse)
TORVANE_RECORD_DEFINE(DesiredFarwayRegionResponse)
TORVANE_RECORD_DEFINE(UpgradeInfo)

}  // namespace torvane::api
