#include "internal/ipc/types.hpp"

#include "internal/base/record_codec.hpp"

namespace torvane::ipc {

using json::always;
using json::omit;

// The pipe records' keys, in wire order, with their omit rules.

TORVANE_RECORD_DEFINE(Request, "ipc.Request", [](auto& r, auto&& f) {
  f("id", r.ID, always);
  f("method", r.Method, always);
  f("payload", r.Payload, omit);
})

TORVANE_RECORD_DEFINE(Response, "ipc.Response", [](auto& r, auto&& f) {
  f("id", r.ID, always);
  f("ok", r.OK, always);
  f("error", r.Error, omit);
  f("result", r.Result, omit);
})

TORVANE_RECORD_DEFINE(DNSBlockNotice, "ipc.DNSBlockNotice", [](auto& r, auto&& f) {
  f("domain", r.Domain, always);
  f("correlation_id", r.CorrelationID, always);
  f("category", r.Category, omit);
  f("reason_code", r.ReasonCode, omit);
  f("at", r.At, always);
})

TORVANE_RECORD_DEFINE(DNSProxyStats, "ipc.DNSProxyStats", [](auto& r, auto&& f) {
  f("queries", r.Queries, always);
  f("answered", r.Answered, always);
  f("stale_served", r.StaleServed, omit);
  f("client_failures", r.ClientFailures, omit);
  f("failovers", r.Failovers, omit);
  f("outage_episodes", r.OutageEpisodes, omit);
  f("upstream_attempts", r.UpstreamAttempts, always);
  f("upstream_timeouts", r.UpstreamTimeouts, omit);
  f("upstream_net_errors", r.UpstreamNetErrors, omit);
  f("upstream_servfails", r.UpstreamServfails, omit);
  f("upstream_refused", r.UpstreamRefused, omit);
  f("upstream_unusable", r.UpstreamUnusable, omit);
  f("latency_le_100ms", r.LatencyLE100ms, always);
  f("latency_le_500ms", r.LatencyLE500ms, omit);
  f("latency_le_1s", r.LatencyLE1s, omit);
  f("latency_le_2500ms", r.LatencyLE2500ms, omit);
  f("latency_gt_2500ms", r.LatencyGT2500ms, omit);
})

TORVANE_RECORD_DEFINE(PeerInfo, "ipc.PeerInfo", [](auto& r, auto&& f) {
  f("id", r.ID, always);
  f("name", r.Name, always);
  f("region", r.Region, omit);
  f("type", r.Type, always);
  f("status", r.Status, always);
  f("latency", r.Latency, omit);
  f("last_handshake", r.LastHandshake, omit);
  f("endpoint", r.Endpoint, omit);
  f("lat", r.Lat, omit);
  f("lon", r.Lon, omit);
  f("allowed_ips", r.AllowedIPs, omit);
  f("exit_capable", r.ExitCapable, omit);
  f("exit_enabled", r.ExitEnabled, omit);
})

TORVANE_RECORD_DEFINE(PostureCheckResult, "ipc.PostureCheckResult", [](auto& r, auto&& f) {
  f("type", r.Type, always);
  f("passed", r.Passed, always);
  f("timed_out", r.TimedOut, omit);
  f("value", r.Value, omit);
  f("details", r.Details, omit);
  f("remediation", r.Remediation, omit);
  f("remediation_url", r.RemediationURL, omit);
  f("severity", r.Severity, omit);
})

TORVANE_RECORD_DEFINE(AccessDenialInfo, "ipc.AccessDenialInfo", [](auto& r, auto&& f) {
  f("reason", r.Reason, always);
  f("title", r.Title, always);
  f("description", r.Description, always);
  f("failed_checks", r.FailedChecks, omit);
  f("total_checks", r.TotalChecks, omit);
  f("failed_count", r.FailedCount, omit);
  f("policy_name", r.PolicyName, omit);
  f("evaluated_at", r.EvaluatedAt, omit);
  f("service_name", r.ServiceName, omit);
  f("contact_email", r.ContactEmail, omit);
  f("contact_url", r.ContactURL, omit);
  f("can_self_remediate", r.CanSelfRemediate, omit);
})

namespace {

// The eleven device-policy values, shared by the status and the settings records.
template <class S, class V>
void enforcedFields(S& r, V&& f) {
  f("enforced_auto_connect", r.EnforcedAutoConnect, omit);
  f("enforced_launch_on_startup", r.EnforcedLaunchOnStartup, omit);
  f("enforced_kill_switch", r.EnforcedKillSwitch, omit);
  f("enforced_disable_disconnect", r.EnforcedDisableDisconnect, omit);
  f("enforced_min_agent_version", r.EnforcedMinAgentVersion, omit);
  f("enforced_session_timeout_hours", r.EnforcedSessionTimeoutHours, omit);
  f("enforced_tamper_protection", r.EnforcedTamperProtection, omit);
  f("enforced_trusted_networks", r.EnforcedTrustedNetworks, omit);
  f("enforced_captive_portal_detection", r.EnforcedCaptivePortalDetection, omit);
  f("enforced_dns_servers", r.EnforcedDNSServers, omit);
  f("enforced_log_level_override", r.EnforcedLogLevelOverride, omit);
}

// The status of the host's guards (kill switch, networks, DNS, TLS inspection, web proxy),
// which close the status record after the device policy.
template <class S, class V>
void guardFields(S& r, V&& f) {
  f("kill_switch_active", r.KillSwitchActive, omit);
  f("kill_switch_error", r.KillSwitchError, omit);
  f("kill_switch_kept_rules", r.KillSwitchKeptRules, omit);
  f("kill_switch_lower_error", r.KillSwitchLowerError, omit);
  f("version_compliance", r.VersionCompliance, omit);
  f("min_version_required", r.MinVersionRequired, omit);
  f("on_trusted_network", r.OnTrustedNetwork, omit);
  f("captive_portal_detected", r.CaptivePortalDetected, omit);
  f("trust_policy_mode", r.TrustPolicyMode, omit);
  f("trust_policy_compliant", r.TrustPolicyCompliant, omit);
  f("user_ipc_available", r.UserIPCAvailable, omit);
  f("user_ipc_reason", r.UserIPCReason, omit);
  f("conflicting_dns_resolvers", r.ConflictingDNSResolvers, omit);
  f("dns_redirect_error", r.DNSRedirectError, omit);
  f("dns_verification_state", r.DNSVerificationState, omit);
  f("dns_verification_reason", r.DNSVerificationReason, omit);
  f("dns_verification_details", r.DNSVerificationDetails, omit);
  f("dns_verification_checked_at", r.DNSVerificationCheckedAt, omit);
  f("dns_failure_mode", r.DNSFailureMode, omit);
  f("dns_leak_guard_state", r.DNSLeakGuardState, omit);
  f("dns_leak_guard_error", r.DNSLeakGuardError, omit);
  f("tls_inspection_trust_state", r.TLSInspectionTrustState, omit);
  f("tls_inspection_trust_fingerprint", r.TLSInspectionTrustFingerprint, omit);
  f("tls_inspection_trust_generation", r.TLSInspectionTrustGeneration, omit);
  f("tls_inspection_trust_error", r.TLSInspectionTrustError, omit);
  f("web_proxy_steering", r.WebProxySteering, omit);
  f("web_proxy_steering_error", r.WebProxySteeringError, omit);
  f("dns_degraded_seconds", r.DNSDegradedSeconds, omit);
  f("dns_proxy", r.DNSProxy, omit);
}

}  // namespace

TORVANE_RECORD_DEFINE(StatusResult, "ipc.StatusResult", [](auto& r, auto&& f) {
  f("dns_block", r.DNSBlock, omit);
  f("dns_resolver_pool_unavailable", r.DNSResolverPoolUnavailable, omit);
  f("agent_status", r.AgentStatus, always);
  f("connection_state", r.ConnectionState, always);
  f("connection_subtext", r.ConnectionSubtext, omit);
  f("gateways_total", r.GatewaysTotal, always);
  f("gateways_connected", r.GatewaysConnected, always);
  f("connected", r.Connected, always);
  f("gateway_id", r.GatewayID, omit);
  f("gateway_region", r.GatewayRegion, omit);
  f("gateway_lat", r.GatewayLat, omit);
  f("gateway_lon", r.GatewayLon, omit);
  f("agent_lat", r.AgentLat, omit);
  f("agent_lon", r.AgentLon, omit);
  f("tunnel_ip", r.TunnelIP, omit);
  f("policy_version", r.PolicyVersion, omit);
  f("peers", r.Peers, omit);
  f("exit_node_id", r.ExitNodeID, omit);
  f("exit_node_region", r.ExitNodeRegion, omit);
  f("exit_node_status", r.ExitNodeStatus, omit);
  f("exit_egress_ip", r.ExitEgressIP, omit);
  f("exit_node_mode", r.ExitNodeMode, omit);
  f("exit_node_enabled", r.ExitNodeEnabled, omit);
  f("selected_exit_node_id", r.SelectedExitNodeID, omit);
  f("exit_selection_auto", r.ExitSelectionAuto, omit);
  f("exit_switch_notice", r.ExitSwitchNotice, omit);
  f("exit_switch_at", r.ExitSwitchAt, omit);
  f("last_policy_sync", r.LastPolicySync, omit);
  f("rx_bytes", r.RXBytes, omit);
  f("tx_bytes", r.TXBytes, omit);
  f("last_error", r.LastError, omit);
  f("compliance_state", r.ComplianceState, omit);
  f("last_verified_at", r.LastVerifiedAt, omit);
  f("verification_issues", r.VerificationIssues, omit);
  f("fail_closed", r.FailClosed, omit);
  f("upgrade_required", r.UpgradeRequired, omit);
  f("min_version", r.MinVersion, omit);
  f("download_url", r.DownloadURL, omit);
  f("update_available", r.UpdateAvailable, omit);
  f("update_version", r.UpdateVersion, omit);
  f("update_state", r.UpdateState, omit);
  f("update_error", r.UpdateError, omit);
  f("update_progress", r.UpdateProgress, omit);
  f("update_checked_at", r.UpdateCheckedAt, omit);
  f("latency_ms", r.LatencyMs, omit);
  f("session_duration", r.SessionDuration, omit);
  f("session_start_time", r.SessionStartTime, omit);
  f("farway_policy_state", r.FarwayPolicyState, omit);
  f("posture_score", r.PostureScore, omit);
  f("posture_compliant", r.PostureCompliant, omit);
  f("posture_policy_enabled", r.PosturePolicyEnabled, omit);
  f("posture_verdict_source", r.PostureVerdictSource, omit);
  f("posture_checks", r.PostureChecks, omit);
  f("access_denied", r.AccessDenied, omit);
  f("access_denial", r.AccessDenial, omit);
  enforcedFields(r, f);
  guardFields(r, f);
})

TORVANE_RECORD_DEFINE(SettingsResult, "ipc.SettingsResult", [](auto& r, auto&& f) {
  f("log_level", r.LogLevel, always);
  f("launch_on_startup", r.LaunchOnStartup, always);
  f("auto_connect", r.AutoConnect, always);
  enforcedFields(r, f);
})

TORVANE_RECORD_DEFINE(ApplySettingsArgs, "ipc.ApplySettingsArgs", [](auto& r, auto&& f) {
  f("log_level", r.LogLevel, always);
  f("tls_pins", r.TLSPins, always);
  f("launch_on_startup", r.LaunchOnStartup, omit);
  f("auto_connect", r.AutoConnect, omit);
})

TORVANE_RECORD_DEFINE(LoginStartResult, "ipc.LoginStartResult", [](auto& r, auto&& f) {
  f("user_code_url", r.UserCodeURL, always);
  f("device_code", r.DeviceCode, always);
  f("expires_in", r.ExpiresIn, always);
  f("poll_every", r.PollEvery, always);
  f("auto_login_succeeded", r.AutoLoginSucceeded, omit);
})

TORVANE_RECORD_DEFINE(LoginStatusResult, "ipc.LoginStatusResult", [](auto& r, auto&& f) {
  f("authorized", r.Authorized, always);
  f("agent_id", r.AgentID, omit);
  f("tenant_id", r.TenantID, omit);
  f("org_name", r.OrgName, omit);
  f("email", r.Email, omit);
  f("error", r.Error, omit);
})

TORVANE_RECORD_DEFINE(AccountSummary, "ipc.AccountSummary", [](auto& r, auto&& f) {
  f("id", r.ID, always);
  f("tenant_id", r.TenantID, omit);
  f("org_name", r.OrgName, omit);
  f("user_email", r.UserEmail, omit);
  f("enrollment_method", r.EnrollmentMethod, omit);
  f("created_at", r.CreatedAt, omit);
  f("last_used", r.LastUsed, omit);
  f("active", r.Active, omit);
})

TORVANE_RECORD_DEFINE(AccountsListResult, "ipc.AccountsListResult", [](auto& r, auto&& f) {
  f("active_id", r.ActiveID, omit);
  f("accounts", r.Accounts, always);
})

TORVANE_RECORD_DEFINE(FarwayStatusResult, "ipc.FarwayStatusResult", [](auto& r, auto&& f) {
  f("state", r.State, always);
  f("peer_id", r.PeerID, omit);
  f("pop_id", r.PopID, omit);
  f("pop_region", r.PopRegion, omit);
  f("endpoint_host_port", r.EndpointHostPort, omit);
  f("expires_at", r.ExpiresAt, omit);  // a time is written even when marked omit
  f("last_error", r.LastErrorMessage, omit);
})

TORVANE_RECORD_DEFINE(FarwaySwitchRegionArgs, "ipc.FarwaySwitchRegionArgs", [](auto& r, auto&& f) {
  f("region", r.Region, always);
  f("trigger", r.Trigger, omit);
})

TORVANE_RECORD_DEFINE(FarwayRevokeArgs, "ipc.FarwayRevokeArgs", [](auto& r, auto&& f) {
  f("reason", r.Reason, omit);
})

TORVANE_RECORD_DEFINE(FailoverArgs, "ipc.FailoverArgs", [](auto& r, auto&& f) {
  f("gateway_id", r.GatewayID, always);
})

TORVANE_RECORD_DEFINE(AccountArgs, "ipc.AccountArgs", [](auto& r, auto&& f) {
  f("account_id", r.AccountID, always);
})

TORVANE_RECORD_DEFINE(SelectExitNodeArgs, "ipc.SelectExitNodeArgs", [](auto& r, auto&& f) {
  f("exit_node_id", r.ExitNodeID, always);
})

TORVANE_RECORD_DEFINE(TokenLoginArgs, "ipc.TokenLoginArgs", [](auto& r, auto&& f) {
  f("token", r.Token, always);
})

TORVANE_RECORD_DEFINE(OIDCLoginArgs, "ipc.OIDCLoginArgs", [](auto& r, auto&& f) {
  f("token", r.Token, always);
  f("tenant_id", r.TenantID, always);
})

TORVANE_RECORD_DEFINE(GetLogsArgs, "ipc.GetLogsArgs", [](auto& r, auto&& f) {
  f("tail", r.Tail, always);
})

TORVANE_RECORD_DEFINE(SetExitNodeEnabledArgs, "ipc.SetExitNodeEnabledArgs", [](auto& r, auto&& f) {
  f("enabled", r.Enabled, always);
})

#define TORVANE_IPC_DEFINE(T) \
  Status decode(const Json& j, T& out) { return json::decodeRecord(j, out); }
TORVANE_IPC_RECORDS(TORVANE_IPC_DEFINE)
#undef TORVANE_IPC_DEFINE

Result<Request> parseRequest(std::string_view line) {
  auto j = json::parse(line);
  if (!j) return fail(j.error());
  if (!j->is_object()) {
    return failf("json: cannot unmarshal {} into Go value of type ipc.Request", json::kindName(*j));
  }
  Request req;
  if (auto st = decode(*j, req); !st) return fail(st.error());
  return req;
}

}  // namespace torvane::ipc
