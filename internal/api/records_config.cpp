#include "internal/api/records_config.hpp"

#include <utility>

namespace torvane::api {
namespace {

// Both keys optional first, so that absence can be told from false and from an empty pool.
struct DNSResolverPolicyWire {
  std::optional<bool> Required;
  std::optional<std::vector<std::string>> Addresses;
};
Status decodeRecordAt(const Json& j, DNSResolverPolicyWire& out, json::DecodeScope& scope);
std::string_view recordGoType(const DNSResolverPolicyWire*);

}  // namespace
}  // namespace torvane::api

namespace torvane::json {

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

template <>
struct Fields<api::DNSResolverPolicyWire> {
  static constexpr std::string_view goType = "api.DNSResolverPolicy";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("required", r.Required, always);
    f("addresses", r.Addresses, always);
  }
};

template <>
struct Fields<api::ServiceRoute> {
  static constexpr std::string_view goType = "api.ServiceRoute";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("policy_id", r.PolicyID, always);
    f("service_id", r.ServiceID, always);
    f("cidr", r.CIDR, omit);
    f("protocol", r.Protocol, omit);
    f("port", r.Port, omit);
    f("priority", r.Priority, always);
    f("effect", r.Effect, always);
    f("bidirectional", r.Bidirectional, omit);
  }
};

template <>
struct Fields<api::GatewayChoice> {
  static constexpr std::string_view goType = "api.GatewayChoice";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("gateway_id", r.GatewayID, always);
    f("priority", r.Priority, always);
    f("health_status", r.HealthStatus, always);
    f("latency_ms", r.LatencyMs, always);
  }
};

template <>
struct Fields<api::SmartServiceRoute> {
  static constexpr std::string_view goType = "api.SmartServiceRoute";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("service_id", r.ServiceID, always);
    f("name", r.Name, omit);
    f("cidr", r.CIDR, always);
    f("protocol", r.Protocol, omit);
    f("port", r.Port, omit);
    f("gateways", r.Gateways, nonNil);
  }
};

template <>
struct Fields<api::Candidate> {
  static constexpr std::string_view goType = "api.Candidate";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("ip", r.IP, always);
    f("port", r.Port, always);
    f("proto", r.Proto, always);
    f("type", r.Type, omit);
  }
};

template <>
struct Fields<api::DevicePolicy> {
  static constexpr std::string_view goType = "api.DevicePolicy";
  template <class S, class V>
  static void each(S& r, V&& f) {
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
  }
};

template <>
struct Fields<api::DNSRecord> {
  static constexpr std::string_view goType = "api.DNSRecord";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("fqdn", r.FQDN, always);
    f("ip", r.IP, always);
    f("service_id", r.ServiceID, always);
  }
};

template <>
struct Fields<api::DNSConfig> {
  static constexpr std::string_view goType = "api.DNSConfig";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("enabled", r.Enabled, always);
    f("domain_suffix", r.DomainSuffix, always);
    f("records", r.Records, nonNil);
  }
};

template <>
struct Fields<api::BlockPageConfig> {
  static constexpr std::string_view goType = "api.BlockPageConfig";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("brand_name", r.BrandName, always);
    f("title", r.Title, always);
    f("message", r.Message, always);
    f("logo_url", r.LogoURL, omit);
    f("support_url", r.SupportURL, omit);
    f("show_correlation_id", r.ShowCorrelationID, always);
  }
};

template <>
struct Fields<api::WebProxyConfig> {
  static constexpr std::string_view goType = "api.WebProxyConfig";
  template <class S, class V>
  static void each(S& r, V&& f) {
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
  }
};

template <>
struct Fields<api::PostureViolation> {
  static constexpr std::string_view goType = "api.PostureViolation";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("check_type", r.CheckType, always);
    f("message", r.Message, always);
    f("severity", r.Severity, always);
    f("required", r.Required, omit);
    f("actual", r.Actual, omit);
  }
};

template <>
struct Fields<api::PostureEvaluationResult> {
  static constexpr std::string_view goType = "api.PostureEvaluationResult";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("compliant", r.Compliant, always);
    f("trust_score", r.TrustScore, always);
    f("violations", r.Violations, omit);
    f("action", r.Action, always);
    f("policy_enabled", r.PolicyEnabled, omit);
  }
};

template <>
struct Fields<api::DNSResolverPolicy> {
  static constexpr std::string_view goType = "api.DNSResolverPolicy";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("required", r.Required, always);
    f("addresses", r.Addresses, nonNil);
  }
};

template <>
struct Fields<api::PostureCheck> {
  static constexpr std::string_view goType = "api.PostureCheck";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("type", r.Type, always);
    f("passed", r.Passed, always);
    f("timed_out", r.TimedOut, omit);
    f("value", r.Value, omit);
    f("details", r.Details, omit);
    f("error", r.Error, omit);
    f("checked_at", r.CheckedAt, always);
  }
};

template <>
struct Fields<api::PostureSnapshot> {
  static constexpr std::string_view goType = "api.PostureSnapshot";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("checks", r.Checks, nonNil);
    f("trust_score", r.TrustScore, always);
    f("collected_at", r.CollectedAt, always);
    f("platform", r.Platform, always);
    f("arch", r.Arch, always);
    f("agent_version", r.AgentVersion, always);
  }
};

template <>
struct Fields<api::ConfigRequest> {
  static constexpr std::string_view goType = "api.ConfigRequest";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("agent_id", r.AgentID, always);
    f("current_version", r.CurrentVersion, omit);
    f("posture", r.Posture, omit);
  }
};

template <>
struct Fields<api::PeerConfig> {
  static constexpr std::string_view goType = "api.PeerConfig";
  template <class S, class V>
  static void each(S& r, V&& f) {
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
  }
};

template <>
struct Fields<api::ExitPolicy> {
  static constexpr std::string_view goType = "api.ExitPolicy";
  template <class S, class V>
  static void each(S& r, V&& f) {
    exitPolicyFields(r, f);
  }
};

template <>
struct Fields<api::ExitConfig> {
  static constexpr std::string_view goType = "api.ExitConfig";
  template <class S, class V>
  static void each(S& r, V&& f) {
    exitPolicyFields(r, f);
    f("gateways", r.Gateways, omit);
  }
};

template <>
struct Fields<api::ConfigResponse> {
  static constexpr std::string_view goType = "api.ConfigResponse";
  template <class S, class V>
  static void each(S& r, V&& f) {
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
  }
};

template <>
struct Fields<api::ExitGatewayEntry> {
  static constexpr std::string_view goType = "api.ExitGatewayEntry";
  template <class S, class V>
  static void each(S& r, V&& f) {
    exitGatewayEntryFields(r, f);
  }
};

template <>
struct Fields<api::GatewayEntry> {
  static constexpr std::string_view goType = "api.GatewayEntry";
  template <class S, class V>
  static void each(S& r, V&& f) {
    exitGatewayEntryFields(r, f);
    f("allowed_ips", r.AllowedIPs, nonNil);
    f("services", r.Services, nonNil);
  }
};

template <>
struct Fields<api::ExitSection> {
  static constexpr std::string_view goType = "api.ExitSection";
  template <class S, class V>
  static void each(S& r, V&& f) {
    exitPolicyFields(r, f);
    f("gateways", r.Gateways, omit);
  }
};

template <>
struct Fields<api::ConfigAnswer> {
  static constexpr std::string_view goType = "api.ConfigAnswer";
  template <class S, class V>
  static void each(S& r, V&& f) {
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
  }
};

}  // namespace torvane::json

namespace torvane::api {

TORVANE_RECORD_DEFINE(ServiceRoute)
TORVANE_RECORD_DEFINE(GatewayChoice)
TORVANE_RECORD_DEFINE(SmartServiceRoute)
TORVANE_RECORD_DEFINE(Candidate)
TORVANE_RECORD_DEFINE(DevicePolicy)
TORVANE_RECORD_DEFINE(DNSRecord)
TORVANE_RECORD_DEFINE(DNSConfig)
TORVANE_RECORD_DEFINE(BlockPageConfig)
TORVANE_RECORD_DEFINE(WebProxyConfig)
TORVANE_RECORD_DEFINE(PostureViolation)
TORVANE_RECORD_DEFINE(PostureEvaluationResult)
TORVANE_RECORD_DEFINE(PostureCheck)
TORVANE_RECORD_DEFINE(PostureSnapshot)
TORVANE_RECORD_DEFINE(ConfigRequest)
TORVANE_RECORD_DEFINE(PeerConfig)
TORVANE_RECORD_DEFINE(ExitPolicy)
TORVANE_RECORD_DEFINE(ExitConfig)
TORVANE_RECORD_DEFINE(ConfigResponse)
TORVANE_RECORD_DEFINE(ExitGatewayEntry)
TORVANE_RECORD_DEFINE(GatewayEntry)
TORVANE_RECORD_DEFINE(ExitSection)
TORVANE_RECORD_DEFINE(ConfigAnswer)

namespace {

Status decodeRecordAt(const Json& j, DNSResolverPolicyWire& out, json::DecodeScope& scope) {
  return json::decodeFields(j, out, scope);
}
std::string_view recordGoType(const DNSResolverPolicyWire*) { return json::Fields<DNSResolverPolicyWire>::goType; }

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

void to_json(Json& j, const DNSResolverPolicy& v) { json::encodeFields(j, v); }

std::string_view recordGoType(const DNSResolverPolicy*) { return json::Fields<DNSResolverPolicy>::goType; }

// Decoded strictly wherever it appears: both keys must hold values and the pool is capped. Like
// a Go UnmarshalJSON method, its failure ends the whole decoding.
Status decodeRecordAt(const Json& j, DNSResolverPolicy& out, json::DecodeScope&) {
  DNSResolverPolicyWire wire;
  if (auto st = json::decodeRecord(j, wire); !st) return st;
  if (!wire.Required || !wire.Addresses || wire.Addresses->size() > kMaxDNSResolverAddresses) {
    return fail(ErrInvalidDNSResolverPolicy);
  }
  out.Required = *wire.Required;
  out.Addresses = std::move(*wire.Addresses);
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
