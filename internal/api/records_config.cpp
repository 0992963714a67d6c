#include "internal/api/records_config.hpp"

#include <utility>

namespace torvane::api {
namespace wire {

// DNSResolverPolicy as it arrives: both keys optional first, so that absence can be told from
// false and from an empty pool.
struct DNSResolverPolicy {
  std::optional<bool> Required;
  std::optional<std::vector<std::string>> Addresses;
};

Status decodeRecordAt(const Json& j, DNSResolverPolicy& out, json::DecodeScope& scope) {
  return json::decodeFields(j, out, scope, "api.DNSResolverPolicy", false, [](auto& r, auto&& f) {
    f("required", r.Required, json::always);
    f("addresses", r.Addresses, json::always);
  });
}

std::string_view recordGoType(const DNSResolverPolicy*) { return "api.DNSResolverPolicy"; }

}  // namespace wire

using json::always;
using json::nonNil;
using json::omit;

namespace {

// The exit policy's keys, shared by the answer's exit section and the agent's exit record.
template <class S, class V>
void exitPolicyFields(S& r, V&& f) {
  f("mode", r.Mode, always);
  f("selection_mode", r.SelectionMode, always);
  f("allowed_gateway_ids", r.AllowedGatewayIDs, omit);
  f("allowed_regions", r.AllowedRegions, omit);
  f("allowed_public_pop_ids", r.AllowedPublicPopIDs, omit);
  f("public_path_preference", r.PublicPathPreference, omit);
  f("priority", r.Priority, omit);
  f("require_fail_open", r.RequireFailOpen, omit);
}

// The keys every gateway entry of an answer has, exit gateways included.
template <class S, class V>
void exitGatewayEntryFields(S& r, V&& f) {
  f("id", r.ID, always);
  f("name", r.Name, always);
  f("public_key", r.PublicKey, always);
  f("endpoint", r.Endpoint, always);
  f("region", r.Region, always);
  f("lat", r.Lat, always);
  f("lon", r.Lon, always);
  f("tunnel_address", r.TunnelAddress, always);
  f("tunnel_ipv6", r.TunnelIPv6, always);
  f("candidates", r.Candidates, nonNil);
  f("exit_capable", r.ExitCapable, always);
  f("exit_enabled", r.ExitEnabled, always);
}

}  // namespace

TORVANE_RECORD_DEFINE(ServiceRoute, "api.ServiceRoute", [](auto& r, auto&& f) {
  f("policy_id", r.PolicyID, always);
  f("service_id", r.ServiceID, always);
  f("cidr", r.CIDR, omit);
  f("protocol", r.Protocol, omit);
  f("port", r.Port, omit);
  f("priority", r.Priority, always);
  f("effect", r.Effect, always);
  f("bidirectional", r.Bidirectional, omit);
})

TORVANE_RECORD_DEFINE(GatewayChoice, "api.GatewayChoice", [](auto& r, auto&& f) {
  f("gateway_id", r.GatewayID, always);
  f("priority", r.Priority, always);
  f("health_status", r.HealthStatus, always);
  f("latency_ms", r.LatencyMs, always);
})

TORVANE_RECORD_DEFINE(SmartServiceRoute, "api.SmartServiceRoute", [](auto& r, auto&& f) {
  f("service_id", r.ServiceID, always);
  f("name", r.Name, omit);
  f("cidr", r.CIDR, always);
  f("protocol", r.Protocol, omit);
  f("port", r.Port, omit);
  f("gateways", r.Gateways, nonNil);
})

TORVANE_RECORD_DEFINE(Candidate, "api.Candidate", [](auto& r, auto&& f) {
  f("ip", r.IP, always);
  f("port", r.Port, always);
  f("proto", r.Proto, always);
  f("type", r.Type, omit);
})

TORVANE_RECORD_DEFINE(DevicePolicy, "api.DevicePolicy", [](auto& r, auto&& f) {
  f("auto_connect", r.AutoConnect, always);
  f("launch_on_startup", r.LaunchOnStartup, always);
  f("kill_switch", r.KillSwitch, always);
  f("disable_disconnect", r.DisableDisconnect, always);
  f("min_agent_version", r.MinAgentVersion, always);
  f("session_timeout_hours", r.SessionTimeoutHours, always);
  f("tamper_protection", r.TamperProtection, always);
  f("trusted_networks", r.TrustedNetworks, always);
  f("captive_portal_detection", r.CaptivePortalDetection, always);
  f("dns_servers", r.DNSServers, always);
  f("log_level_override", r.LogLevelOverride, always);
  f("uninstall_token_hash", r.UninstallTokenHash, always);
})

TORVANE_RECORD_DEFINE(DNSRecord, "api.DNSRecord", [](auto& r, auto&& f) {
  f("fqdn", r.FQDN, always);
  f("ip", r.IP, always);
  f("service_id", r.ServiceID, always);
})

TORVANE_RECORD_DEFINE(DNSConfig, "api.DNSConfig", [](auto& r, auto&& f) {
  f("enabled", r.Enabled, always);
  f("domain_suffix", r.DomainSuffix, always);
  f("records", r.Records, nonNil);
})

TORVANE_RECORD_DEFINE(BlockPageConfig, "api.BlockPageConfig", [](auto& r, auto&& f) {
  f("brand_name", r.BrandName, always);
  f("title", r.Title, always);
  f("message", r.Message, always);
  f("logo_url", r.LogoURL, omit);
  f("support_url", r.SupportURL, omit);
  f("show_correlation_id", r.ShowCorrelationID, always);
})

TORVANE_RECORD_DEFINE(WebProxyConfig, "api.WebProxyConfig", [](auto& r, auto&& f) {
  f("enabled", r.Enabled, always);
  f("proxy_url", r.ProxyURL, always);
  f("pac_url", r.PACURL, always);
  f("tls_inspection_mode", r.TLSInspectionMode, omit);
  f("tls_inspection_rotation_phase", r.TLSInspectionRotationPhase, omit);
  f("tls_inspection_trust_state", r.TLSInspectionTrustState, omit);
  f("tls_inspection_ca", r.TLSInspectionCA, omit);
  f("tls_inspection_ca_fingerprint", r.TLSInspectionCAFingerprint, omit);
  f("tls_inspection_ca_generation", r.TLSInspectionCAGeneration, omit);
  f("tls_inspection_pending_ca", r.TLSInspectionPendingCA, omit);
  f("tls_inspection_pending_ca_fingerprint", r.TLSInspectionPendingCAFingerprint, omit);
  f("tls_inspection_pending_ca_generation", r.TLSInspectionPendingCAGeneration, omit);
  f("tls_inspection_ready_gateway_ids", r.TLSInspectionReadyGatewayIDs, omit);
})

TORVANE_RECORD_DEFINE(PostureViolation, "api.PostureViolation", [](auto& r, auto&& f) {
  f("check_type", r.CheckType, always);
  f("message", r.Message, always);
  f("severity", r.Severity, always);
  f("required", r.Required, omit);
  f("actual", r.Actual, omit);
})

TORVANE_RECORD_DEFINE(PostureEvaluationResult, "api.PostureEvaluationResult", [](auto& r, auto&& f) {
  f("compliant", r.Compliant, always);
  f("trust_score", r.TrustScore, always);
  f("violations", r.Violations, omit);
  f("action", r.Action, always);
  f("policy_enabled", r.PolicyEnabled, omit);
})

TORVANE_RECORD_DEFINE(PostureCheck, "api.PostureCheck", [](auto& r, auto&& f) {
  f("type", r.Type, always);
  f("passed", r.Passed, always);
  f("timed_out", r.TimedOut, omit);
  f("value", r.Value, omit);
  f("details", r.Details, omit);
  f("error", r.Error, omit);
  f("checked_at", r.CheckedAt, always);
})

TORVANE_RECORD_DEFINE(PostureSnapshot, "api.PostureSnapshot", [](auto& r, auto&& f) {
  f("checks", r.Checks, nonNil);
  f("trust_score", r.TrustScore, always);
  f("collected_at", r.CollectedAt, always);
  f("platform", r.Platform, always);
  f("arch", r.Arch, always);
  f("agent_version", r.AgentVersion, always);
})

TORVANE_RECORD_DEFINE(ConfigRequest, "api.ConfigRequest", [](auto& r, auto&& f) {
  f("agent_id", r.AgentID, always);
  f("current_version", r.CurrentVersion, omit);
  f("posture", r.Posture, omit);
})

TORVANE_RECORD_DEFINE(PeerConfig, "api.PeerConfig", [](auto& r, auto&& f) {
  f("id", r.ID, always);
  f("name", r.Name, omit);
  f("endpoint", r.Endpoint, always);
  f("public_key", r.PublicKey, always);
  f("region", r.Region, always);
  f("lat", r.Lat, omit);
  f("lon", r.Lon, omit);
  f("tunnel_address", r.TunnelAddress, omit);
  f("tunnel_ipv6", r.TunnelIPv6, omit);
  f("allowed_ips", r.AllowedIPs, nonNil);
  f("keepalive", r.Keepalive, always);
  f("candidates", r.Candidates, omit);
  f("allowed_services", r.AllowedServices, omit);
  f("denied_services", r.DeniedServices, omit);
  f("exit_capable", r.ExitCapable, omit);
  f("exit_enabled", r.ExitEnabled, omit);
})

TORVANE_RECORD_DEFINE(ExitPolicy, "api.ExitPolicy", [](auto& r, auto&& f) {
  exitPolicyFields(r, f);
})

TORVANE_RECORD_DEFINE(ExitConfig, "api.ExitConfig", [](auto& r, auto&& f) {
  exitPolicyFields(r, f);
  f("gateways", r.Gateways, omit);
})

TORVANE_RECORD_DEFINE(ConfigResponse, "api.ConfigResponse", [](auto& r, auto&& f) {
  f("dns_resolver_policy", r.DNSResolverPolicy, omit);
  f("policy_version", r.PolicyVersion, always);
  f("stun_servers", r.STUNServers, nonNil);
  f("peers", r.Peers, nonNil);
  f("dns", r.DNS, omit);
  f("dns_failure_mode", r.DNSFailureMode, omit);
  f("tunnel_cidr", r.TunnelCIDR, omit);
  f("tunnel_ipv6", r.TunnelIPv6, omit);
  f("tunnel_ipv6_cidr", r.TunnelIPv6CIDR, omit);
  f("allowed_routes", r.AllowedRoutes, omit);
  f("allowed_services", r.AllowedServices, omit);
  f("denied_services", r.DeniedServices, omit);
  f("service_routes", r.ServiceRoutes, omit);
  f("exit", r.Exit, omit);
  f("device_policy", r.DevicePolicy, omit);
  f("dns_config", r.DNSConfig, omit);
  f("block_page", r.BlockPage, omit);
  f("web_proxy", r.WebProxy, omit);
  f("admission", r.Admission, omit);
  f("admission_denied", r.AdmissionDenied, omit);
  f("registered_public_key", r.RegisteredPublicKey, omit);
  f("agent_lat", r.AgentLat, omit);
  f("agent_lon", r.AgentLon, omit);
  f("org_name", r.OrgName, omit);
  f("user_email", r.UserEmail, omit);
})

TORVANE_RECORD_DEFINE(ExitGatewayEntry, "api.ExitGatewayEntry", [](auto& r, auto&& f) {
  exitGatewayEntryFields(r, f);
})

TORVANE_RECORD_DEFINE(GatewayEntry, "api.GatewayEntry", [](auto& r, auto&& f) {
  exitGatewayEntryFields(r, f);
  f("allowed_ips", r.AllowedIPs, nonNil);
  f("services", r.Services, nonNil);
})

TORVANE_RECORD_DEFINE(ExitSection, "api.ExitSection", [](auto& r, auto&& f) {
  exitPolicyFields(r, f);
  f("gateways", r.Gateways, omit);
})

TORVANE_RECORD_DEFINE(ConfigAnswer, "api.ConfigAnswer", [](auto& r, auto&& f) {
  f("policy_version", r.PolicyVersion, always);
  f("stun_servers", r.STUNServers, nonNil);
  f("gateways", r.Gateways, nonNil);
  f("allowed_routes", r.AllowedRoutes, nonNil);
  f("allowed_services", r.AllowedServices, nonNil);
  f("denied_services", r.DeniedServices, nonNil);
  f("dns", r.DNS, omit);
  f("dns_failure_mode", r.DNSFailureMode, omit);
  f("dns_resolver_policy", r.DNSResolverPolicy, omit);
  f("tunnel_cidr", r.TunnelCIDR, always);
  f("tunnel_ipv6", r.TunnelIPv6, always);
  f("tunnel_ipv6_cidr", r.TunnelIPv6CIDR, always);
  f("agent_lat", r.AgentLat, always);
  f("agent_lon", r.AgentLon, always);
  f("registered_public_key", r.RegisteredPublicKey, omit);
  f("exit", r.Exit, omit);
  f("org_name", r.OrgName, always);
  f("user_email", r.UserEmail, always);
  f("device_policy", r.DevicePolicy, omit);
  f("dns_config", r.DNSConfig, omit);
  f("block_page", r.BlockPage, omit);
  f("web_proxy", r.WebProxy, omit);
  f("admission", r.Admission, omit);
  f("admission_denied", r.AdmissionDenied, omit);
  f("service_routes", r.ServiceRoutes, omit);
})

namespace {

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

void to_json(Json& j, const DNSResolverPolicy& v) {
  json::encodeFields(j, v, [](auto& r, auto&& f) {
    f("required", r.Required, always);
    f("addresses", r.Addresses, nonNil);
  });
}

std::string_view recordGoType(const DNSResolverPolicy*) { return "api.DNSResolverPolicy"; }

// Decoded strictly wherever it appears: both keys must hold values and the pool is capped. Like
// a Go UnmarshalJSON method, its failure ends the whole decoding.
Status decodeRecordAt(const Json& j, DNSResolverPolicy& out, json::DecodeScope&) {
  wire::DNSResolverPolicy sent;
  if (auto st = json::decodeRecord(j, sent); !st) return st;
  if (!sent.Required || !sent.Addresses || sent.Addresses->size() > kMaxDNSResolverAddresses) {
    return fail(ErrInvalidDNSResolverPolicy);
  }
  out.Required = *sent.Required;
  out.Addresses = std::move(*sent.Addresses);
  return {};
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
