#include "internal/api/records_heartbeat.hpp"

namespace torvane::api {

using json::always;
using json::omit;

TORVANE_RECORD_DEFINE(SystemLoad, "api.SystemLoad", [](auto& r, auto&& f) {
  f("cpu", r.CPU, always);
  f("mem", r.Mem, always);
})

TORVANE_RECORD_DEFINE(CandidateHit, "api.CandidateHit", [](auto& r, auto&& f) {
  f("ip", r.IP, always);
  f("port", r.Port, always);
  f("proto", r.Proto, always);
  f("attempts", r.Attempts, always);
  f("success", r.Success, always);
  f("error", r.ErrorText, omit);
})

TORVANE_RECORD_DEFINE(PunchStat, "api.PunchStat", [](auto& r, auto&& f) {
  f("peer_public_key", r.PeerPublicKey, always);
  f("successes", r.Successes, always);
  f("failures", r.Failures, always);
  f("candidates", r.Candidates, omit);
})

TORVANE_RECORD_DEFINE(FailoverEventReport, "api.FailoverEventReport", [](auto& r, auto&& f) {
  f("timestamp", r.Timestamp, always);
  f("route", r.Route, always);
  f("from_gateway", r.FromGateway, always);
  f("to_gateway", r.ToGateway, always);
  f("reason", r.Reason, always);
  f("automatic", r.Automatic, always);
})

TORVANE_RECORD_DEFINE(GatewayHealthReport, "api.GatewayHealthReport", [](auto& r, auto&& f) {
  f("gateway_id", r.GatewayID, always);
  f("status", r.Status, always);
  f("latency_ms", r.LatencyMs, omit);
  f("last_handshake", r.LastHandshake, omit);
  f("consecutive_fail", r.ConsecutiveFail, omit);
})

TORVANE_RECORD_DEFINE(HeartbeatRequest, "api.HeartbeatRequest", [](auto& r, auto&& f) {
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
})

TORVANE_RECORD_DEFINE(Command, "api.Command", [](auto& r, auto&& f) {
  f("type", r.Type, always);
  f("policy_version", r.PolicyVersion, omit);
  f("gateway_id", r.GatewayID, omit);
  f("route", r.Route, omit);
  f("duration", r.Duration, omit);
})

TORVANE_RECORD_DEFINE(ServiceHealthUpdate, "api.ServiceHealthUpdate", [](auto& r, auto&& f) {
  f("service_id", r.ServiceID, always);
  f("gateway_id", r.GatewayID, always);
  f("status", r.Status, always);
  f("latency_ms", r.LatencyMS, always);
  f("checked_at", r.CheckedAt, always);
})

TORVANE_RECORD_DEFINE(HeartbeatResponse, "api.HeartbeatResponse", [](auto& r, auto&& f) {
  f("commands", r.Commands, omit);
  f("revoked", r.Revoked, omit);
  f("posture_compliant", r.PostureCompliant, omit);
  f("posture_violations", r.PostureViolations, omit);
  f("posture_action", r.PostureAction, omit);
  f("posture_policy_enabled", r.PosturePolicyEnabled, omit);
  f("service_health", r.ServiceHealth, omit);
})

TORVANE_RECORD_DEFINE(RegisterRequest, "api.RegisterRequest", [](auto& r, auto&& f) {
  f("agent_id", r.AgentID, omit);
  f("hostname", r.Hostname, always);
  f("public_wg_key", r.WGPublicKey, always);
  f("platform", r.Platform, always);
  f("candidates", r.Candidates, omit);
  f("version", r.Version, omit);
})

TORVANE_RECORD_DEFINE(RegisterResponse, "api.RegisterResponse", [](auto& r, auto&& f) {
  f("agent_id", r.AgentID, always);
  f("tenant_id", r.TenantID, always);
  f("config_version", r.ConfigVersion, always);
  f("tunnel_cidr", r.TunnelCIDR, always);
  f("tunnel_ipv6", r.TunnelIPv6, omit);
  f("tunnel_ipv6_cidr", r.TunnelIPv6CIDR, omit);
})

TORVANE_RECORD_DEFINE(AgentIdentityResponse, "api.AgentIdentityResponse", [](auto& r, auto&& f) {
  f("tunnel_cidr", r.TunnelCIDR, always);
  f("tunnel_ipv6", r.TunnelIPv6, omit);
  f("tunnel_ipv6_cidr", r.TunnelIPv6CIDR, omit);
})

TORVANE_RECORD_DEFINE(DesiredFarwayRegionResponse, "api.DesiredFarwayRegionResponse", [](auto& r, auto&& f) {
  f("region", r.Region, always);
  f("current", r.Current, always);
  f("changed", r.Changed, always);
  f("rule_id", r.RuleID, always);
  f("selection_mode", r.SelectionMode, always);
  f("degraded", r.Degraded, always);
})

TORVANE_RECORD_DEFINE(UpgradeInfo, "api.UpgradeInfo", [](auto& r, auto&& f) {
  f("min_version", r.MinVersion, always);
  f("download_url", r.DownloadURL, always);
  f("message", r.Message, always);
})

}  // namespace torvane::api
