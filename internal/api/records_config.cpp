#include "internal/api/records_config.hpp"

#include <utility>

namespace torvane::api {

using json::putOmitEmpty;

void to_json(Json& j, const ServiceRoute& v) {
  j = Json::object();
  j["policy_id"] = v.PolicyID;
  j["service_id"] = v.ServiceID;
  putOmitEmpty(j, "cidr", v.CIDR);
  putOmitEmpty(j, "protocol", v.Protocol);
  codec::putOptional(j, "port", v.Port);
  j["priority"] = v.Priority;
  j["effect"] = v.Effect;
  putOmitEmpty(j, "bidirectional", v.Bidirectional);
}

void from_json(const Json& j, ServiceRoute& v) {
  if (!codec::beginRecord(j, "api.ServiceRoute")) return;
  json::Reader r(j, "ServiceRoute");
  r.get("policy_id", v.PolicyID).get("service_id", v.ServiceID).get("cidr", v.CIDR).get("protocol", v.Protocol);
  codec::getOptional(r, "port", v.Port);
  r.get("priority", v.Priority).get("effect", v.Effect).get("bidirectional", v.Bidirectional);
  codec::finish(r);
}

void to_json(Json& j, const GatewayChoice& v) {
  j = Json::object();
  j["gateway_id"] = v.GatewayID;
  j["priority"] = v.Priority;
  j["health_status"] = v.HealthStatus;
  j["latency_ms"] = v.LatencyMs;
}

void from_json(const Json& j, GatewayChoice& v) {
  if (!codec::beginRecord(j, "api.GatewayChoice")) return;
  json::Reader r(j, "GatewayChoice");
  r.get("gateway_id", v.GatewayID).get("priority", v.Priority).get("health_status", v.HealthStatus);
  r.get("latency_ms", v.LatencyMs);
  codec::finish(r);
}

void to_json(Json& j, const SmartServiceRoute& v) {
  j = Json::object();
  j["service_id"] = v.ServiceID;
  putOmitEmpty(j, "name", v.Name);
  j["cidr"] = v.CIDR;
  putOmitEmpty(j, "protocol", v.Protocol);
  codec::putOptional(j, "port", v.Port);
  j["gateways"] = v.Gateways;
}

void from_json(const Json& j, SmartServiceRoute& v) {
  if (!codec::beginRecord(j, "api.SmartServiceRoute")) return;
  json::Reader r(j, "SmartServiceRoute");
  r.get("service_id", v.ServiceID).get("name", v.Name).get("cidr", v.CIDR).get("protocol", v.Protocol);
  codec::getOptional(r, "port", v.Port);
  codec::finish(r);
  codec::getList(r, "gateways", v.Gateways, "[]api.GatewayChoice");
}

void to_json(Json& j, const Candidate& v) {
  j = Json::object();
  j["ip"] = v.IP;
  j["port"] = v.Port;
  j["proto"] = v.Proto;
  putOmitEmpty(j, "type", v.Type);
}

void from_json(const Json& j, Candidate& v) {
  if (!codec::beginRecord(j, "api.Candidate")) return;
  json::Reader r(j, "Candidate");
  r.get("ip", v.IP).get("port", v.Port).get("proto", v.Proto).get("type", v.Type);
  codec::finish(r);
}

void to_json(Json& j, const DevicePolicy& v) {
  j = Json::object();
  j["auto_connect"] = v.AutoConnect;
  j["launch_on_startup"] = v.LaunchOnStartup;
  j["kill_switch"] = v.KillSwitch;
  j["disable_disconnect"] = v.DisableDisconnect;
  j["min_agent_version"] = v.MinAgentVersion;
  j["session_timeout_hours"] = v.SessionTimeoutHours;
  j["tamper_protection"] = v.TamperProtection;
  j["trusted_networks"] = v.TrustedNetworks;
  j["captive_portal_detection"] = v.CaptivePortalDetection;
  j["dns_servers"] = v.DNSServers;
  j["log_level_override"] = v.LogLevelOverride;
  j["uninstall_token_hash"] = v.UninstallTokenHash;
}

void from_json(const Json& j, DevicePolicy& v) {
  if (!codec::beginRecord(j, "api.DevicePolicy")) return;
  json::Reader r(j, "DevicePolicy");
  r.get("auto_connect", v.AutoConnect)
      .get("launch_on_startup", v.LaunchOnStartup)
      .get("kill_switch", v.KillSwitch)
      .get("disable_disconnect", v.DisableDisconnect)
      .get("min_agent_version", v.MinAgentVersion)
      .get("session_timeout_hours", v.SessionTimeoutHours)
      .get("tamper_protection", v.TamperProtection)
      .get("trusted_networks", v.TrustedNetworks)
      .get("captive_portal_detection", v.CaptivePortalDetection)
      .get("dns_servers", v.DNSServers)
      .get("log_level_override", v.LogLevelOverride)
      .get("uninstall_token_hash", v.UninstallTokenHash);
  codec::finish(r);
}

void to_json(Json& j, const DNSRecord& v) {
  j = Json::object();
  j["fqdn"] = v.FQDN;
  j["ip"] = v.IP;
  j["service_id"] = v.ServiceID;
}

void from_json(const Json& j, DNSRecord& v) {
  if (!codec::beginRecord(j, "api.DNSRecord")) return;
  json::Reader r(j, "DNSRecord");
  r.get("fqdn", v.FQDN).get("ip", v.IP).get("service_id", v.ServiceID);
  codec::finish(r);
}

void to_json(Json& j, const DNSConfig& v) {
  j = Json::object();
  j["enabled"] = v.Enabled;
  j["domain_suffix"] = v.DomainSuffix;
  j["records"] = v.Records;
}

void from_json(const Json& j, DNSConfig& v) {
  if (!codec::beginRecord(j, "api.DNSConfig")) return;
  json::Reader r(j, "DNSConfig");
  r.get("enabled", v.Enabled).get("domain_suffix", v.DomainSuffix);
  codec::finish(r);
  codec::getList(r, "records", v.Records, "[]api.DNSRecord");
}

void to_json(Json& j, const BlockPageConfig& v) {
  j = Json::object();
  j["brand_name"] = v.BrandName;
  j["title"] = v.Title;
  j["message"] = v.Message;
  putOmitEmpty(j, "logo_url", v.LogoURL);
  putOmitEmpty(j, "support_url", v.SupportURL);
  j["show_correlation_id"] = v.ShowCorrelationID;
}

void from_json(const Json& j, BlockPageConfig& v) {
  if (!codec::beginRecord(j, "api.BlockPageConfig")) return;
  json::Reader r(j, "BlockPageConfig");
  r.get("brand_name", v.BrandName)
      .get("title", v.Title)
      .get("message", v.Message)
      .get("logo_url", v.LogoURL)
      .get("support_url", v.SupportURL)
      .get("show_correlation_id", v.ShowCorrelationID);
  codec::finish(r);
}

void to_json(Json& j, const WebProxyConfig& v) {
  j = Json::object();
  j["enabled"] = v.Enabled;
  j["proxy_url"] = v.ProxyURL;
  j["pac_url"] = v.PACURL;
  putOmitEmpty(j, "tls_inspection_mode", v.TLSInspectionMode);
  putOmitEmpty(j, "tls_inspection_rotation_phase", v.TLSInspectionRotationPhase);
  putOmitEmpty(j, "tls_inspection_trust_state", v.TLSInspectionTrustState);
  putOmitEmpty(j, "tls_inspection_ca", v.TLSInspectionCA);
  putOmitEmpty(j, "tls_inspection_ca_fingerprint", v.TLSInspectionCAFingerprint);
  putOmitEmpty(j, "tls_inspection_ca_generation", v.TLSInspectionCAGeneration);
  putOmitEmpty(j, "tls_inspection_pending_ca", v.TLSInspectionPendingCA);
  putOmitEmpty(j, "tls_inspection_pending_ca_fingerprint", v.TLSInspectionPendingCAFingerprint);
  putOmitEmpty(j, "tls_inspection_pending_ca_generation", v.TLSInspectionPendingCAGeneration);
  putOmitEmpty(j, "tls_inspection_ready_gateway_ids", v.TLSInspectionReadyGatewayIDs);
}

void from_json(const Json& j, WebProxyConfig& v) {
  if (!codec::beginRecord(j, "api.WebProxyConfig")) return;
  json::Reader r(j, "WebProxyConfig");
  r.get("enabled", v.Enabled)
      .get("proxy_url", v.ProxyURL)
      .get("pac_url", v.PACURL)
      .get("tls_inspection_mode", v.TLSInspectionMode)
      .get("tls_inspection_rotation_phase", v.TLSInspectionRotationPhase)
      .get("tls_inspection_trust_state", v.TLSInspectionTrustState)
      .get("tls_inspection_ca", v.TLSInspectionCA)
      .get("tls_inspection_ca_fingerprint", v.TLSInspectionCAFingerprint)
      .get("tls_inspection_ca_generation", v.TLSInspectionCAGeneration)
      .get("tls_inspection_pending_ca", v.TLSInspectionPendingCA)
      .get("tls_inspection_pending_ca_fingerprint", v.TLSInspectionPendingCAFingerprint)
      .get("tls_inspection_pending_ca_generation", v.TLSInspectionPendingCAGeneration)
      .get("tls_inspection_ready_gateway_ids", v.TLSInspectionReadyGatewayIDs);
  codec::finish(r);
}

void to_json(Json& j, const PostureViolation& v) {
  j = Json::object();
  j["check_type"] = v.CheckType;
  j["message"] = v.Message;
  j["severity"] = v.Severity;
  putOmitEmpty(j, "required", v.Required);
  putOmitEmpty(j, "actual", v.Actual);
}

void from_json(const Json& j, PostureViolation& v) {
  if (!codec::beginRecord(j, "api.PostureViolation")) return;
  json::Reader r(j, "PostureViolation");
  r.get("check_type", v.CheckType)
      .get("message", v.Message)
      .get("severity", v.Severity)
      .get("required", v.Required)
      .get("actual", v.Actual);
  codec::finish(r);
}

void to_json(Json& j, const PostureEvaluationResult& v) {
  j = Json::object();
  j["compliant"] = v.Compliant;
  j["trust_score"] = v.TrustScore;
  putOmitEmpty(j, "violations", v.Violations);
  j["action"] = v.Action;
  codec::putOptional(j, "policy_enabled", v.PolicyEnabled);
}

void from_json(const Json& j, PostureEvaluationResult& v) {
  if (!codec::beginRecord(j, "api.PostureEvaluationResult")) return;
  json::Reader r(j, "PostureEvaluationResult");
  r.get("compliant", v.Compliant).get("trust_score", v.TrustScore).get("action", v.Action);
  codec::getOptional(r, "policy_enabled", v.PolicyEnabled);
  codec::finish(r);
  codec::getList(r, "violations", v.Violations, "[]api.PostureViolation");
}

void to_json(Json& j, const DNSResolverPolicy& v) {
  j = Json::object();
  j["required"] = v.Required;
  j["addresses"] = v.Addresses;
}

void from_json(const Json& j, DNSResolverPolicy& v) {
  // Both keys optional first, so that absence can be told from false and from an empty pool.
  bool present = codec::beginRecord(j, "api.DNSResolverPolicy");
  std::optional<bool> required;
  std::optional<std::vector<std::string>> addresses;
  if (present) {
    json::Reader r(j, "DNSResolverPolicy");
    codec::getOptional(r, "required", required);
    if (codec::field(r, "addresses") != nullptr) {
      std::vector<std::string> list;
      r.get("addresses", list);
      if (r.ok()) addresses = std::move(list);
    }
    codec::finish(r);
  }
  if (!required || !addresses || addresses->size() > kMaxDNSResolverAddresses) {
    codec::raise(ErrInvalidDNSResolverPolicy);
  }
  v.Required = *required;
  v.Addresses = std::move(*addresses);
}

void to_json(Json& j, const PostureCheck& v) {
  j = Json::object();
  j["type"] = v.Type;
  j["passed"] = v.Passed;
  putOmitEmpty(j, "timed_out", v.TimedOut);
  putOmitEmpty(j, "value", v.Value);
  putOmitEmpty(j, "details", v.Details);
  putOmitEmpty(j, "error", v.Error);
  j["checked_at"] = v.CheckedAt;
}

void from_json(const Json& j, PostureCheck& v) {
  if (!codec::beginRecord(j, "api.PostureCheck")) return;
  json::Reader r(j, "PostureCheck");
  r.get("type", v.Type)
      .get("passed", v.Passed)
      .get("timed_out", v.TimedOut)
      .get("value", v.Value)
      .get("details", v.Details)
      .get("error", v.Error)
      .get("checked_at", v.CheckedAt);
  codec::finish(r);
}

void to_json(Json& j, const PostureSnapshot& v) {
  j = Json::object();
  j["checks"] = v.Checks;
  j["trust_score"] = v.TrustScore;
  j["collected_at"] = v.CollectedAt;
  j["platform"] = v.Platform;
  j["arch"] = v.Arch;
  j["agent_version"] = v.AgentVersion;
}

void from_json(const Json& j, PostureSnapshot& v) {
  if (!codec::beginRecord(j, "api.PostureSnapshot")) return;
  json::Reader r(j, "PostureSnapshot");
  r.get("trust_score", v.TrustScore)
      .get("collected_at", v.CollectedAt)
      .get("platform", v.Platform)
      .get("arch", v.Arch)
      .get("agent_version", v.AgentVersion);
  codec::finish(r);
  codec::getList(r, "checks", v.Checks, "[]api.PostureCheck");
}

void to_json(Json& j, const ConfigRequest& v) {
  j = Json::object();
  j["agent_id"] = v.AgentID;
  putOmitEmpty(j, "current_version", v.CurrentVersion);
  codec::putRecord(j, "posture", v.Posture);
}

void from_json(const Json& j, ConfigRequest& v) {
  if (!codec::beginRecord(j, "api.ConfigRequest")) return;
  json::Reader r(j, "ConfigRequest");
  r.get("agent_id", v.AgentID).get("current_version", v.CurrentVersion);
  codec::finish(r);
  codec::getRecord(r, "posture", v.Posture);
}

void to_json(Json& j, const PeerConfig& v) {
  j = Json::object();
  j["id"] = v.ID;
  putOmitEmpty(j, "name", v.Name);
  j["endpoint"] = v.Endpoint;
  j["public_key"] = v.PublicKey;
  j["region"] = v.Region;
  putOmitEmpty(j, "lat", v.Lat);
  putOmitEmpty(j, "lon", v.Lon);
  putOmitEmpty(j, "tunnel_address", v.TunnelAddress);
  putOmitEmpty(j, "tunnel_ipv6", v.TunnelIPv6);
  j["allowed_ips"] = v.AllowedIPs;
  j["keepalive"] = v.Keepalive;
  putOmitEmpty(j, "candidates", v.Candidates);
  putOmitEmpty(j, "allowed_services", v.AllowedServices);
  putOmitEmpty(j, "denied_services", v.DeniedServices);
  putOmitEmpty(j, "exit_capable", v.ExitCapable);
  putOmitEmpty(j, "exit_enabled", v.ExitEnabled);
}

void from_json(const Json& j, PeerConfig& v) {
  if (!codec::beginRecord(j, "api.PeerConfig")) return;
  json::Reader r(j, "PeerConfig");
  r.get("id", v.ID)
      .get("name", v.Name)
      .get("endpoint", v.Endpoint)
      .get("public_key", v.PublicKey)
      .get("region", v.Region)
      .get("lat", v.Lat)
      .get("lon", v.Lon)
      .get("tunnel_address", v.TunnelAddress)
      .get("tunnel_ipv6", v.TunnelIPv6)
      .get("allowed_ips", v.AllowedIPs)
      .get("keepalive", v.Keepalive)
      .get("exit_capable", v.ExitCapable)
      .get("exit_enabled", v.ExitEnabled);
  codec::finish(r);
  codec::getList(r, "candidates", v.Candidates, "[]api.Candidate");
  codec::getList(r, "allowed_services", v.AllowedServices, "[]api.ServiceRoute");
  codec::getList(r, "denied_services", v.DeniedServices, "[]api.ServiceRoute");
}

namespace {

void putExitPolicy(Json& j, const ExitPolicy& v) {
  j["mode"] = v.Mode;
  j["selection_mode"] = v.SelectionMode;
  putOmitEmpty(j, "allowed_gateway_ids", v.AllowedGatewayIDs);
  putOmitEmpty(j, "allowed_regions", v.AllowedRegions);
  putOmitEmpty(j, "allowed_public_pop_ids", v.AllowedPublicPopIDs);
  putOmitEmpty(j, "public_path_preference", v.PublicPathPreference);
  putOmitEmpty(j, "priority", v.Priority);
  putOmitEmpty(j, "require_fail_open", v.RequireFailOpen);
}

void readExitPolicy(json::Reader& r, ExitPolicy& v) {
  r.get("mode", v.Mode)
      .get("selection_mode", v.SelectionMode)
      .get("allowed_gateway_ids", v.AllowedGatewayIDs)
      .get("allowed_regions", v.AllowedRegions)
      .get("allowed_public_pop_ids", v.AllowedPublicPopIDs)
      .get("public_path_preference", v.PublicPathPreference)
      .get("priority", v.Priority)
      .get("require_fail_open", v.RequireFailOpen);
}

void putExitGatewayEntry(Json& j, const ExitGatewayEntry& v) {
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["public_key"] = v.PublicKey;
  j["endpoint"] = v.Endpoint;
  j["region"] = v.Region;
  j["lat"] = v.Lat;
  j["lon"] = v.Lon;
  j["tunnel_address"] = v.TunnelAddress;
  j["tunnel_ipv6"] = v.TunnelIPv6;
  j["candidates"] = v.Candidates;
  j["exit_capable"] = v.ExitCapable;
  j["exit_enabled"] = v.ExitEnabled;
}

void readExitGatewayEntry(json::Reader& r, ExitGatewayEntry& v) {
  r.get("id", v.ID)
      .get("name", v.Name)
      .get("public_key", v.PublicKey)
      .get("endpoint", v.Endpoint)
      .get("region", v.Region)
      .get("lat", v.Lat)
      .get("lon", v.Lon)
      .get("tunnel_address", v.TunnelAddress)
      .get("tunnel_ipv6", v.TunnelIPv6)
      .get("exit_capable", v.ExitCapable)
      .get("exit_enabled", v.ExitEnabled);
}

// The fields a gateway entry and an exit gateway entry both copy into a peer.
PeerConfig peerFromEntry(const ExitGatewayEntry& e) {
  PeerConfig p;
  p.ID = e.ID;
  p.Name = e.Name;
  p.Endpoint = e.Endpoint;
  p.PublicKey = e.PublicKey;
  p.Region = e.Region;
  p.Lat = e.Lat;
  p.Lon = e.Lon;
  p.TunnelAddress = e.TunnelAddress;
  p.TunnelIPv6 = e.TunnelIPv6;
  p.Keepalive = kPeerKeepaliveSeconds;
  p.Candidates = e.Candidates;
  p.ExitCapable = e.ExitCapable;
  p.ExitEnabled = e.ExitEnabled;
  return p;
}

}  // namespace

void to_json(Json& j, const ExitPolicy& v) {
  j = Json::object();
  putExitPolicy(j, v);
}

void from_json(const Json& j, ExitPolicy& v) {
  if (!codec::beginRecord(j, "api.ExitPolicy")) return;
  json::Reader r(j, "ExitPolicy");
  readExitPolicy(r, v);
  codec::finish(r);
}

void to_json(Json& j, const ExitConfig& v) {
  j = Json::object();
  putExitPolicy(j, v);
  putOmitEmpty(j, "gateways", v.Gateways);
}

void from_json(const Json& j, ExitConfig& v) {
  if (!codec::beginRecord(j, "api.ExitConfig")) return;
  json::Reader r(j, "ExitConfig");
  readExitPolicy(r, v);
  codec::finish(r);
  codec::getList(r, "gateways", v.Gateways, "[]api.PeerConfig");
}

void to_json(Json& j, const ConfigResponse& v) {
  j = Json::object();
  codec::putRecord(j, "dns_resolver_policy", v.DNSResolverPolicy);
  j["policy_version"] = v.PolicyVersion;
  j["stun_servers"] = v.STUNServers;
  j["peers"] = v.Peers;
  putOmitEmpty(j, "dns", v.DNS);
  putOmitEmpty(j, "dns_failure_mode", v.DNSFailureMode);
  putOmitEmpty(j, "tunnel_cidr", v.TunnelCIDR);
  putOmitEmpty(j, "tunnel_ipv6", v.TunnelIPv6);
  putOmitEmpty(j, "tunnel_ipv6_cidr", v.TunnelIPv6CIDR);
  putOmitEmpty(j, "allowed_routes", v.AllowedRoutes);
  putOmitEmpty(j, "allowed_services", v.AllowedServices);
  putOmitEmpty(j, "denied_services", v.DeniedServices);
  putOmitEmpty(j, "service_routes", v.ServiceRoutes);
  codec::putRecord(j, "exit", v.Exit);
  codec::putRecord(j, "device_policy", v.DevicePolicy);
  codec::putRecord(j, "dns_config", v.DNSConfig);
  codec::putRecord(j, "block_page", v.BlockPage);
  codec::putRecord(j, "web_proxy", v.WebProxy);
  codec::putRecord(j, "admission", v.Admission);
  putOmitEmpty(j, "admission_denied", v.AdmissionDenied);
  putOmitEmpty(j, "registered_public_key", v.RegisteredPublicKey);
  putOmitEmpty(j, "agent_lat", v.AgentLat);
  putOmitEmpty(j, "agent_lon", v.AgentLon);
  putOmitEmpty(j, "org_name", v.OrgName);
  putOmitEmpty(j, "user_email", v.UserEmail);
}

void from_json(const Json& j, ConfigResponse& v) {
  if (!codec::beginRecord(j, "api.ConfigResponse")) return;
  json::Reader r(j, "ConfigResponse");
  r.get("policy_version", v.PolicyVersion)
      .get("stun_servers", v.STUNServers)
      .get("dns", v.DNS)
      .get("dns_failure_mode", v.DNSFailureMode)
      .get("tunnel_cidr", v.TunnelCIDR)
      .get("tunnel_ipv6", v.TunnelIPv6)
      .get("tunnel_ipv6_cidr", v.TunnelIPv6CIDR)
      .get("allowed_routes", v.AllowedRoutes)
      .get("admission_denied", v.AdmissionDenied)
      .get("registered_public_key", v.RegisteredPublicKey)
      .get("agent_lat", v.AgentLat)
      .get("agent_lon", v.AgentLon)
      .get("org_name", v.OrgName)
      .get("user_email", v.UserEmail);
  codec::finish(r);
  codec::getRecord(r, "dns_resolver_policy", v.DNSResolverPolicy);
  codec::getList(r, "peers", v.Peers, "[]api.PeerConfig");
  codec::getList(r, "allowed_services", v.AllowedServices, "[]api.ServiceRoute");
  codec::getList(r, "denied_services", v.DeniedServices, "[]api.ServiceRoute");
  codec::getList(r, "service_routes", v.ServiceRoutes, "[]api.SmartServiceRoute");
  codec::getRecord(r, "exit", v.Exit);
  codec::getRecord(r, "device_policy", v.DevicePolicy);
  codec::getRecord(r, "dns_config", v.DNSConfig);
  codec::getRecord(r, "block_page", v.BlockPage);
  codec::getRecord(r, "web_proxy", v.WebProxy);
  codec::getRecord(r, "admission", v.Admission);
}

void to_json(Json& j, const ExitGatewayEntry& v) {
  j = Json::object();
  putExitGatewayEntry(j, v);
}

void from_json(const Json& j, ExitGatewayEntry& v) {
  if (!codec::beginRecord(j, "api.ExitGatewayEntry")) return;
  json::Reader r(j, "ExitGatewayEntry");
  readExitGatewayEntry(r, v);
  codec::finish(r);
  codec::getList(r, "candidates", v.Candidates, "[]api.Candidate");
}

void to_json(Json& j, const GatewayEntry& v) {
  j = Json::object();
  putExitGatewayEntry(j, v);
  j["allowed_ips"] = v.AllowedIPs;
  j["services"] = v.Services;
}

void from_json(const Json& j, GatewayEntry& v) {
  if (!codec::beginRecord(j, "api.GatewayEntry")) return;
  json::Reader r(j, "GatewayEntry");
  readExitGatewayEntry(r, v);
  r.get("allowed_ips", v.AllowedIPs);
  codec::finish(r);
  codec::getList(r, "candidates", v.Candidates, "[]api.Candidate");
  codec::getList(r, "services", v.Services, "[]api.ServiceRoute");
}

void to_json(Json& j, const ExitSection& v) {
  j = Json::object();
  putExitPolicy(j, v);
  putOmitEmpty(j, "gateways", v.Gateways);
}

void from_json(const Json& j, ExitSection& v) {
  if (!codec::beginRecord(j, "api.ExitSection")) return;
  json::Reader r(j, "ExitSection");
  readExitPolicy(r, v);
  codec::finish(r);
  codec::getList(r, "gateways", v.Gateways, "[]api.ExitGatewayEntry");
}

void to_json(Json& j, const ConfigAnswer& v) {
  j = Json::object();
  j["policy_version"] = v.PolicyVersion;
  j["stun_servers"] = v.STUNServers;
  j["gateways"] = v.Gateways;
  j["allowed_routes"] = v.AllowedRoutes;
  j["allowed_services"] = v.AllowedServices;
  j["denied_services"] = v.DeniedServices;
  putOmitEmpty(j, "dns", v.DNS);
  putOmitEmpty(j, "dns_failure_mode", v.DNSFailureMode);
  codec::putRecord(j, "dns_resolver_policy", v.DNSResolverPolicy);
  j["tunnel_cidr"] = v.TunnelCIDR;
  j["tunnel_ipv6"] = v.TunnelIPv6;
  j["tunnel_ipv6_cidr"] = v.TunnelIPv6CIDR;
  j["agent_lat"] = v.AgentLat;
  j["agent_lon"] = v.AgentLon;
  putOmitEmpty(j, "registered_public_key", v.RegisteredPublicKey);
  codec::putRecord(j, "exit", v.Exit);
  j["org_name"] = v.OrgName;
  j["user_email"] = v.UserEmail;
  codec::putRecord(j, "device_policy", v.DevicePolicy);
  codec::putRecord(j, "dns_config", v.DNSConfig);
  codec::putRecord(j, "block_page", v.BlockPage);
  codec::putRecord(j, "web_proxy", v.WebProxy);
  codec::putRecord(j, "admission", v.Admission);
  putOmitEmpty(j, "admission_denied", v.AdmissionDenied);
  putOmitEmpty(j, "service_routes", v.ServiceRoutes);
}

void from_json(const Json& j, ConfigAnswer& v) {
  if (!codec::beginRecord(j, "api.ConfigAnswer")) return;
  json::Reader r(j, "ConfigAnswer");
  r.get("policy_version", v.PolicyVersion)
      .get("stun_servers", v.STUNServers)
      .get("allowed_routes", v.AllowedRoutes)
      .get("dns", v.DNS)
      .get("dns_failure_mode", v.DNSFailureMode)
      .get("tunnel_cidr", v.TunnelCIDR)
      .get("tunnel_ipv6", v.TunnelIPv6)
      .get("tunnel_ipv6_cidr", v.TunnelIPv6CIDR)
      .get("agent_lat", v.AgentLat)
      .get("agent_lon", v.AgentLon)
      .get("registered_public_key", v.RegisteredPublicKey)
      .get("org_name", v.OrgName)
      .get("user_email", v.UserEmail)
      .get("admission_denied", v.AdmissionDenied);
  codec::finish(r);
  codec::getList(r, "gateways", v.Gateways, "[]api.GatewayEntry");
  codec::getList(r, "allowed_services", v.AllowedServices, "[]api.ServiceRoute");
  codec::getList(r, "denied_services", v.DeniedServices, "[]api.ServiceRoute");
  codec::getRecord(r, "dns_resolver_policy", v.DNSResolverPolicy);
  codec::getRecord(r, "exit", v.Exit);
  codec::getRecord(r, "device_policy", v.DevicePolicy);
  codec::getRecord(r, "dns_config", v.DNSConfig);
  codec::getRecord(r, "block_page", v.BlockPage);
  codec::getRecord(r, "web_proxy", v.WebProxy);
  codec::getRecord(r, "admission", v.Admission);
  codec::getList(r, "service_routes", v.ServiceRoutes, "[]api.SmartServiceRoute");
}

ConfigResponse toConfigResponse(const ConfigAnswer& answer) {
  ConfigResponse out;
  out.Peers.reserve(answer.Gateways.size());
  for (const GatewayEntry& gw : answer.Gateways) {
    PeerConfig p = peerFromEntry(gw);
    p.AllowedIPs = gw.AllowedIPs.empty() ? answer.AllowedRoutes : gw.AllowedIPs;
    p.AllowedServices = gw.Services.empty() ? answer.AllowedServices : gw.Services;
    p.DeniedServices = answer.DeniedServices;
    out.Peers.push_back(std::move(p));
  }
  if (answer.Exit) {
    auto exit = std::make_shared<ExitConfig>();
    static_cast<ExitPolicy&>(*exit) = static_cast<const ExitPolicy&>(*answer.Exit);
    exit->Gateways.reserve(answer.Exit->Gateways.size());
    for (const ExitGatewayEntry& gw : answer.Exit->Gateways) {
      PeerConfig p = peerFromEntry(gw);
      p.AllowedIPs = {"0.0.0.0/0", "::/0"};
      exit->Gateways.push_back(std::move(p));
    }
    out.Exit = std::move(exit);
  }
  out.PolicyVersion = answer.PolicyVersion;
  out.STUNServers = answer.STUNServers;
  out.DNS = answer.DNS;
  out.DNSFailureMode = answer.DNSFailureMode;
  out.DNSResolverPolicy = answer.DNSResolverPolicy;
  out.TunnelCIDR = answer.TunnelCIDR;
  out.TunnelIPv6 = answer.TunnelIPv6;
  out.TunnelIPv6CIDR = answer.TunnelIPv6CIDR;
  out.AllowedRoutes = answer.AllowedRoutes;
  out.AllowedServices = answer.AllowedServices;
  out.DeniedServices = answer.DeniedServices;
  out.ServiceRoutes = answer.ServiceRoutes;
  out.DevicePolicy = answer.DevicePolicy;
  out.DNSConfig = answer.DNSConfig;
  out.BlockPage = answer.BlockPage;
  out.WebProxy = answer.WebProxy;
  out.Admission = answer.Admission;
  out.AdmissionDenied = answer.AdmissionDenied;
  out.RegisteredPublicKey = answer.RegisteredPublicKey;
  out.AgentLat = answer.AgentLat;
  out.AgentLon = answer.AgentLon;
  out.OrgName = answer.OrgName;
  out.UserEmail = answer.UserEmail;
  return out;
}

Result<ConfigResponse> decodeConfigAnswer(std::string_view body) {
  auto answer = decodeRecord<ConfigAnswer>(body);
  if (!answer) return fail(answer.error());
  return toConfigResponse(*answer);
}

Result<DNSResolverPolicy> decodeDNSResolverPolicy(std::string_view body) {
  return decodeRecord<DNSResolverPolicy>(body);
}

}  // namespace torvane::api
