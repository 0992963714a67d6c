#include "internal/api/records_heartbeat.hpp"

namespace torvane::api {

using json::putOmitEmpty;

void to_json(Json& j, const SystemLoad& v) {
  j = Json::object();
  j["cpu"] = v.CPU;
  j["mem"] = v.Mem;
}

void from_json(const Json& j, SystemLoad& v) {
  if (!codec::beginRecord(j, "api.SystemLoad")) return;
  json::Reader r(j, "SystemLoad");
  r.get("cpu", v.CPU).get("mem", v.Mem);
  codec::finish(r);
}

void to_json(Json& j, const CandidateHit& v) {
  j = Json::object();
  j["ip"] = v.IP;
  j["port"] = v.Port;
  j["proto"] = v.Proto;
  j["attempts"] = v.Attempts;
  j["success"] = v.Success;
  putOmitEmpty(j, "error", v.ErrorText);
}

void from_json(const Json& j, CandidateHit& v) {
  if (!codec::beginRecord(j, "api.CandidateHit")) return;
  json::Reader r(j, "CandidateHit");
  r.get("ip", v.IP)
      .get("port", v.Port)
      .get("proto", v.Proto)
      .get("attempts", v.Attempts)
      .get("success", v.Success)
      .get("error", v.ErrorText);
  codec::finish(r);
}

void to_json(Json& j, const PunchStat& v) {
  j = Json::object();
  j["peer_public_key"] = v.PeerPublicKey;
  j["successes"] = v.Successes;
  j["failures"] = v.Failures;
  putOmitEmpty(j, "candidates", v.Candidates);
}

void from_json(const Json& j, PunchStat& v) {
  if (!codec::beginRecord(j, "api.PunchStat")) return;
  json::Reader r(j, "PunchStat");
  r.get("peer_public_key", v.PeerPublicKey).get("successes", v.Successes).get("failures", v.Failures);
  codec::finish(r);
  codec::getList(r, "candidates", v.Candidates, "[]api.CandidateHit");
}

void to_json(Json& j, const FailoverEventReport& v) {
  j = Json::object();
  j["timestamp"] = v.Timestamp;
  j["route"] = v.Route;
  j["from_gateway"] = v.FromGateway;
  j["to_gateway"] = v.ToGateway;
  j["reason"] = v.Reason;
  j["automatic"] = v.Automatic;
}

void from_json(const Json& j, FailoverEventReport& v) {
  if (!codec::beginRecord(j, "api.FailoverEventReport")) return;
  json::Reader r(j, "FailoverEventReport");
  r.get("timestamp", v.Timestamp)
      .get("route", v.Route)
      .get("from_gateway", v.FromGateway)
      .get("to_gateway", v.ToGateway)
      .get("reason", v.Reason)
      .get("automatic", v.Automatic);
  codec::finish(r);
}

void to_json(Json& j, const GatewayHealthReport& v) {
  j = Json::object();
  j["gateway_id"] = v.GatewayID;
  j["status"] = v.Status;
  putOmitEmpty(j, "latency_ms", v.LatencyMs);
  putOmitEmpty(j, "last_handshake", v.LastHandshake);
  putOmitEmpty(j, "consecutive_fail", v.ConsecutiveFail);
}

void from_json(const Json& j, GatewayHealthReport& v) {
  if (!codec::beginRecord(j, "api.GatewayHealthReport")) return;
  json::Reader r(j, "GatewayHealthReport");
  r.get("gateway_id", v.GatewayID)
      .get("status", v.Status)
      .get("latency_ms", v.LatencyMs)
      .get("last_handshake", v.LastHandshake)
      .get("consecutive_fail", v.ConsecutiveFail);
  codec::finish(r);
}

void to_json(Json& j, const HeartbeatRequest& v) {
  j = Json::object();
  j["agent_id"] = v.AgentID;
  j["tenant_id"] = v.TenantID;
  j["rx_bytes"] = v.RXBytes;
  j["tx_bytes"] = v.TXBytes;
  j["connected_gateways"] = v.ConnectedGateways;
  j["system_load"] = v.SystemLoad;
  putOmitEmpty(j, "candidates", v.Candidates);
  putOmitEmpty(j, "nat_type", v.NATType);
  putOmitEmpty(j, "punch_stats", v.PunchStats);
  putOmitEmpty(j, "gateway_id", v.GatewayID);
  putOmitEmpty(j, "tunnel_ip", v.TunnelIP);
  j["connected"] = v.Connected;
  putOmitEmpty(j, "os", v.OS);
  putOmitEmpty(j, "version", v.Version);
  putOmitEmpty(j, "policy_version", v.PolicyVersion);
  putOmitEmpty(j, "allowed_routes", v.AllowedRoutes);
  codec::putRecord(j, "posture", v.Posture);
  putOmitEmpty(j, "dns_failure_mode", v.DNSFailureMode);
  putOmitEmpty(j, "dns_resolver_state", v.DNSResolverState);
  putOmitEmpty(j, "dns_resolver_reason", v.DNSResolverReason);
  putOmitEmpty(j, "dns_resolver_checked_at", v.DNSResolverCheckedAt);
  codec::putOptional(j, "dns_strict_guard_active", v.DNSStrictGuardActive);
  putOmitEmpty(j, "dns_strict_guard_apply_error", v.DNSStrictGuardApplyError);
  putOmitEmpty(j, "tls_inspection_trust_state", v.TLSInspectionTrustState);
  putOmitEmpty(j, "tls_inspection_trust_fingerprint", v.TLSInspectionTrustFingerprint);
  putOmitEmpty(j, "tls_inspection_trust_generation", v.TLSInspectionTrustGeneration);
  putOmitEmpty(j, "tls_inspection_active_trust_fingerprint", v.TLSInspectionActiveTrustFingerprint);
  putOmitEmpty(j, "tls_inspection_active_trust_generation", v.TLSInspectionActiveTrustGeneration);
  putOmitEmpty(j, "tls_inspection_pending_trust_fingerprint", v.TLSInspectionPendingTrustFingerprint);
  putOmitEmpty(j, "tls_inspection_pending_trust_generation", v.TLSInspectionPendingTrustGeneration);
  putOmitEmpty(j, "tls_inspection_trust_error", v.TLSInspectionTrustError);
  putOmitEmpty(j, "failover_events", v.FailoverEvents);
  putOmitEmpty(j, "gateway_health", v.GatewayHealth);
  putOmitEmpty(j, "farway_region", v.FarwayRegion);
  putOmitEmpty(j, "farway_rule_pinned", v.FarwayRulePinned);
}

void from_json(const Json& j, HeartbeatRequest& v) {
  if (!codec::beginRecord(j, "api.HeartbeatRequest")) return;
  json::Reader r(j, "HeartbeatRequest");
  r.get("agent_id", v.AgentID)
      .get("tenant_id", v.TenantID)
      .get("rx_bytes", v.RXBytes)
      .get("tx_bytes", v.TXBytes)
      .get("connected_gateways", v.ConnectedGateways)
      .get("nat_type", v.NATType)
      .get("gateway_id", v.GatewayID)
      .get("tunnel_ip", v.TunnelIP)
      .get("connected", v.Connected)
      .get("os", v.OS)
      .get("version", v.Version)
      .get("policy_version", v.PolicyVersion)
      .get("allowed_routes", v.AllowedRoutes)
      .get("dns_failure_mode", v.DNSFailureMode)
      .get("dns_resolver_state", v.DNSResolverState)
      .get("dns_resolver_reason", v.DNSResolverReason)
      .get("dns_resolver_checked_at", v.DNSResolverCheckedAt)
      .get("dns_strict_guard_apply_error", v.DNSStrictGuardApplyError)
      .get("tls_inspection_trust_state", v.TLSInspectionTrustState)
      .get("tls_inspection_trust_fingerprint", v.TLSInspectionTrustFingerprint)
      .get("tls_inspection_trust_generation", v.TLSInspectionTrustGeneration)
      .get("tls_inspection_active_trust_fingerprint", v.TLSInspectionActiveTrustFingerprint)
      .get("tls_inspection_active_trust_generation", v.TLSInspectionActiveTrustGeneration)
      .get("tls_inspection_pending_trust_fingerprint", v.TLSInspectionPendingTrustFingerprint)
      .get("tls_inspection_pending_trust_generation", v.TLSInspectionPendingTrustGeneration)
      .get("tls_inspection_trust_error", v.TLSInspectionTrustError)
      .get("farway_region", v.FarwayRegion)
      .get("farway_rule_pinned", v.FarwayRulePinned);
  codec::getOptional(r, "dns_strict_guard_active", v.DNSStrictGuardActive);
  codec::finish(r);
  codec::getRecord(r, "system_load", v.SystemLoad);
  codec::getList(r, "candidates", v.Candidates, "[]api.Candidate");
  codec::getList(r, "punch_stats", v.PunchStats, "[]api.PunchStat");
  codec::getRecord(r, "posture", v.Posture);
  codec::getList(r, "failover_events", v.FailoverEvents, "[]api.FailoverEventReport");
  codec::getList(r, "gateway_health", v.GatewayHealth, "[]api.GatewayHealthReport");
}

void to_json(Json& j, const Command& v) {
  j = Json::object();
  j["type"] = v.Type;
  putOmitEmpty(j, "policy_version", v.PolicyVersion);
  putOmitEmpty(j, "gateway_id", v.GatewayID);
  putOmitEmpty(j, "route", v.Route);
  putOmitEmpty(j, "duration", v.Duration);
}

void from_json(const Json& j, Command& v) {
  if (!codec::beginRecord(j, "api.Command")) return;
  json::Reader r(j, "Command");
  r.get("type", v.Type)
      .get("policy_version", v.PolicyVersion)
      .get("gateway_id", v.GatewayID)
      .get("route", v.Route)
      .get("duration", v.Duration);
  codec::finish(r);
}

void to_json(Json& j, const ServiceHealthUpdate& v) {
  j = Json::object();
  j["service_id"] = v.ServiceID;
  j["gateway_id"] = v.GatewayID;
  j["status"] = v.Status;
  j["latency_ms"] = v.LatencyMS;
  j["checked_at"] = v.CheckedAt;
}

void from_json(const Json& j, ServiceHealthUpdate& v) {
  if (!codec::beginRecord(j, "api.ServiceHealthUpdate")) return;
  json::Reader r(j, "ServiceHealthUpdate");
  r.get("service_id", v.ServiceID)
      .get("gateway_id", v.GatewayID)
      .get("status", v.Status)
      .get("latency_ms", v.LatencyMS)
      .get("checked_at", v.CheckedAt);
  codec::finish(r);
}

void to_json(Json& j, const HeartbeatResponse& v) {
  j = Json::object();
  putOmitEmpty(j, "commands", v.Commands);
  putOmitEmpty(j, "revoked", v.Revoked);
  putOmitEmpty(j, "posture_compliant", v.PostureCompliant);
  putOmitEmpty(j, "posture_violations", v.PostureViolations);
  putOmitEmpty(j, "posture_action", v.PostureAction);
  codec::putOptional(j, "posture_policy_enabled", v.PosturePolicyEnabled);
  putOmitEmpty(j, "service_health", v.ServiceHealth);
}

void from_json(const Json& j, HeartbeatResponse& v) {
  if (!codec::beginRecord(j, "api.HeartbeatResponse")) return;
  json::Reader r(j, "HeartbeatResponse");
  r.get("revoked", v.Revoked).get("posture_compliant", v.PostureCompliant).get("posture_action", v.PostureAction);
  codec::getOptional(r, "posture_policy_enabled", v.PosturePolicyEnabled);
  codec::finish(r);
  codec::getList(r, "commands", v.Commands, "[]api.Command");
  codec::getList(r, "posture_violations", v.PostureViolations, "[]api.PostureViolation");
  codec::getList(r, "service_health", v.ServiceHealth, "[]api.ServiceHealthUpdate");
}

void to_json(Json& j, const RegisterRequest& v) {
  j = Json::object();
  putOmitEmpty(j, "agent_id", v.AgentID);
  j["hostname"] = v.Hostname;
  j["public_wg_key"] = v.WGPublicKey;
  j["platform"] = v.Platform;
  putOmitEmpty(j, "candidates", v.Candidates);
  putOmitEmpty(j, "version", v.Version);
}

void from_json(const Json& j, RegisterRequest& v) {
  if (!codec::beginRecord(j, "api.RegisterRequest")) return;
  json::Reader r(j, "RegisterRequest");
  r.get("agent_id", v.AgentID)
      .get("hostname", v.Hostname)
      .get("public_wg_key", v.WGPublicKey)
      .get("platform", v.Platform)
      .get("version", v.Version);
  codec::finish(r);
  codec::getList(r, "candidates", v.Candidates, "[]api.Candidate");
}

void to_json(Json& j, const RegisterResponse& v) {
  j = Json::object();
  j["agent_id"] = v.AgentID;
  j["tenant_id"] = v.TenantID;
  j["config_version"] = v.ConfigVersion;
  j["tunnel_cidr"] = v.TunnelCIDR;
  putOmitEmpty(j, "tunnel_ipv6", v.TunnelIPv6);
  putOmitEmpty(j, "tunnel_ipv6_cidr", v.TunnelIPv6CIDR);
}

void from_json(const Json& j, RegisterResponse& v) {
  if (!codec::beginRecord(j, "api.RegisterResponse")) return;
  json::Reader r(j, "RegisterResponse");
  r.get("agent_id", v.AgentID)
      .get("tenant_id", v.TenantID)
      .get("config_version", v.ConfigVersion)
      .get("tunnel_cidr", v.TunnelCIDR)
      .get("tunnel_ipv6", v.TunnelIPv6)
      .get("tunnel_ipv6_cidr", v.TunnelIPv6CIDR);
  codec::finish(r);
}

void to_json(Json& j, const AgentIdentityResponse& v) {
  j = Json::object();
  j["tunnel_cidr"] = v.TunnelCIDR;
  putOmitEmpty(j, "tunnel_ipv6", v.TunnelIPv6);
  putOmitEmpty(j, "tunnel_ipv6_cidr", v.TunnelIPv6CIDR);
}

void from_json(const Json& j, AgentIdentityResponse& v) {
  if (!codec::beginRecord(j, "api.AgentIdentityResponse")) return;
  json::Reader r(j, "AgentIdentityResponse");
  r.get("tunnel_cidr", v.TunnelCIDR).get("tunnel_ipv6", v.TunnelIPv6).get("tunnel_ipv6_cidr", v.TunnelIPv6CIDR);
  codec::finish(r);
}

void to_json(Json& j, const DesiredFarwayRegionResponse& v) {
  j = Json::object();
  j["region"] = v.Region;
  j["current"] = v.Current;
  j["changed"] = v.Changed;
  j["rule_id"] = v.RuleID;
  j["selection_mode"] = v.SelectionMode;
  j["degraded"] = v.Degraded;
}

void from_json(const Json& j, DesiredFarwayRegionResponse& v) {
  if (!codec::beginRecord(j, "api.DesiredFarwayRegionResponse")) return;
  json::Reader r(j, "DesiredFarwayRegionResponse");
  r.get("region", v.Region)
      .get("current", v.Current)
      .get("changed", v.Changed)
      .get("rule_id", v.RuleID)
      .get("selection_mode", v.SelectionMode)
      .get("degraded", v.Degraded);
  codec::finish(r);
}

void to_json(Json& j, const UpgradeInfo& v) {
  j = Json::object();
  j["min_version"] = v.MinVersion;
  j["download_url"] = v.DownloadURL;
  j["message"] = v.Message;
}

void from_json(const Json& j, UpgradeInfo& v) {
  if (!codec::beginRecord(j, "api.UpgradeInfo")) return;
  json::Reader r(j, "UpgradeInfo");
  r.get("min_version", v.MinVersion).get("download_url", v.DownloadURL).get("message", v.Message);
  codec::finish(r);
}

}  // namespace torvane::api
