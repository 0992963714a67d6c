#include "internal/ipc/types.hpp"

#include <concepts>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace torvane::ipc {
namespace {

enum class Omit { No, Yes };
constexpr Omit always = Omit::No;
constexpr Omit omit = Omit::Yes;

// Each record's keys, in wire order, with its omit rule. One table serves the encoder and
// the decoder, so the two cannot drift apart.
template <class T>
struct Fields;

template <>
struct Fields<Request> {
  static constexpr std::string_view goName = "Request";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("id", r.ID, always);
    f("method", r.Method, always);
    f("payload", r.Payload, omit);
  }
};

template <>
struct Fields<Response> {
  static constexpr std::string_view goName = "Response";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("id", r.ID, always);
    f("ok", r.OK, always);
    f("error", r.Error, omit);
    f("result", r.Result, omit);
  }
};

template <>
struct Fields<DNSBlockNotice> {
  static constexpr std::string_view goName = "DNSBlockNotice";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("domain", r.Domain, always);
    f("correlation_id", r.CorrelationID, always);
    f("category", r.Category, omit);
    f("reason_code", r.ReasonCode, omit);
    f("at", r.At, always);
  }
};

template <>
struct Fields<DNSProxyStats> {
  static constexpr std::string_view goName = "DNSProxyStats";
  template <class S, class V>
  static void each(S& r, V&& f) {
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
  }
};

template <>
struct Fields<PeerInfo> {
  static constexpr std::string_view goName = "PeerInfo";
  template <class S, class V>
  static void each(S& r, V&& f) {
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
  }
};

template <>
struct Fields<PostureCheckResult> {
  static constexpr std::string_view goName = "PostureCheckResult";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("type", r.Type, always);
    f("passed", r.Passed, always);
    f("timed_out", r.TimedOut, omit);
    f("value", r.Value, omit);
    f("details", r.Details, omit);
    f("remediation", r.Remediation, omit);
    f("remediation_url", r.RemediationURL, omit);
    f("severity", r.Severity, omit);
  }
};

template <>
struct Fields<AccessDenialInfo> {
  static constexpr std::string_view goName = "AccessDenialInfo";
  template <class S, class V>
  static void each(S& r, V&& f) {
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
  }
};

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

template <>
struct Fields<StatusResult> {
  static constexpr std::string_view goName = "StatusResult";
  template <class S, class V>
  static void each(S& r, V&& f) {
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
    f("posture_checks", r.PostureChecks, omit);
    f("access_denied", r.AccessDenied, omit);
    f("access_denial", r.AccessDenial, omit);
    enforcedFields(r, f);
    f("kill_switch_active", r.KillSwitchActive, omit);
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
};

template <>
struct Fields<SettingsResult> {
  static constexpr std::string_view goName = "SettingsResult";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("log_level", r.LogLevel, always);
    f("launch_on_startup", r.LaunchOnStartup, always);
    f("auto_connect", r.AutoConnect, always);
    enforcedFields(r, f);
  }
};

template <>
struct Fields<ApplySettingsArgs> {
  static constexpr std::string_view goName = "ApplySettingsArgs";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("log_level", r.LogLevel, always);
    f("tls_pins", r.TLSPins, always);
    f("launch_on_startup", r.LaunchOnStartup, omit);
    f("auto_connect", r.AutoConnect, omit);
  }
};

template <>
struct Fields<LoginStartResult> {
  static constexpr std::string_view goName = "LoginStartResult";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("user_code_url", r.UserCodeURL, always);
    f("device_code", r.DeviceCode, always);
    f("expires_in", r.ExpiresIn, always);
    f("poll_every", r.PollEvery, always);
    f("auto_login_succeeded", r.AutoLoginSucceeded, omit);
  }
};

template <>
struct Fields<LoginStatusResult> {
  static constexpr std::string_view goName = "LoginStatusResult";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("authorized", r.Authorized, always);
    f("agent_id", r.AgentID, omit);
    f("tenant_id", r.TenantID, omit);
    f("org_name", r.OrgName, omit);
    f("email", r.Email, omit);
    f("error", r.Error, omit);
  }
};

template <>
struct Fields<AccountSummary> {
  static constexpr std::string_view goName = "AccountSummary";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("id", r.ID, always);
    f("tenant_id", r.TenantID, omit);
    f("org_name", r.OrgName, omit);
    f("user_email", r.UserEmail, omit);
    f("enrollment_method", r.EnrollmentMethod, omit);
    f("created_at", r.CreatedAt, omit);
    f("last_used", r.LastUsed, omit);
    f("active", r.Active, omit);
  }
};

template <>
struct Fields<AccountsListResult> {
  static constexpr std::string_view goName = "AccountsListResult";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("active_id", r.ActiveID, omit);
    f("accounts", r.Accounts, always);
  }
};

template <>
struct Fields<FarwayStatusResult> {
  static constexpr std::string_view goName = "FarwayStatusResult";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("state", r.State, always);
    f("peer_id", r.PeerID, omit);
    f("pop_id", r.PopID, omit);
    f("pop_region", r.PopRegion, omit);
    f("endpoint_host_port", r.EndpointHostPort, omit);
    f("expires_at", r.ExpiresAt, omit);  // a time is written even when marked omit
    f("last_error", r.LastErrorMessage, omit);
  }
};

template <>
struct Fields<FarwaySwitchRegionArgs> {
  static constexpr std::string_view goName = "FarwaySwitchRegionArgs";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("region", r.Region, always);
    f("trigger", r.Trigger, omit);
  }
};

template <>
struct Fields<FarwayRevokeArgs> {
  static constexpr std::string_view goName = "FarwayRevokeArgs";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("reason", r.Reason, omit);
  }
};

template <>
struct Fields<FailoverArgs> {
  static constexpr std::string_view goName = "FailoverArgs";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("gateway_id", r.GatewayID, always);
  }
};

template <>
struct Fields<AccountArgs> {
  static constexpr std::string_view goName = "AccountArgs";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("account_id", r.AccountID, always);
  }
};

template <>
struct Fields<SelectExitNodeArgs> {
  static constexpr std::string_view goName = "SelectExitNodeArgs";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("exit_node_id", r.ExitNodeID, always);
  }
};

template <>
struct Fields<TokenLoginArgs> {
  static constexpr std::string_view goName = "TokenLoginArgs";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("token", r.Token, always);
  }
};

template <>
struct Fields<OIDCLoginArgs> {
  static constexpr std::string_view goName = "OIDCLoginArgs";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("token", r.Token, always);
    f("tenant_id", r.TenantID, always);
  }
};

template <>
struct Fields<GetLogsArgs> {
  static constexpr std::string_view goName = "GetLogsArgs";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("tail", r.Tail, always);
  }
};

template <>
struct Fields<SetExitNodeEnabledArgs> {
  static constexpr std::string_view goName = "SetExitNodeEnabledArgs";
  template <class S, class V>
  static void each(S& r, V&& f) {
    f("enabled", r.Enabled, always);
  }
};

template <class T>
concept Record = requires { Fields<T>::goName; };

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---- encoding ----

Json toValue(const std::string& v) { return v; }
Json toValue(bool v) { return v; }
Json toValue(int64_t v) { return v; }
Json toValue(uint64_t v) { return v; }
Json toValue(double v) { return v; }
Json toValue(Duration v) { return static_cast<int64_t>(v.count()); }
Json toValue(const Json& v) { return v; }
template <Record R>
Json toValue(const R& v) {
  return Json(v);
}
template <class T>
Json toValue(const std::vector<T>& v) {
  Json arr = Json::array();
  for (const auto& e : v) arr.push_back(toValue(e));
  return arr;
}

class Encoder {
 public:
  explicit Encoder(Json& j) : j_(j) {}

  // A set optional is written whatever its value (a false PosturePolicyEnabled included).
  template <class T>
  void operator()(std::string_view key, const std::optional<T>& v, Omit o) {
    if (v) {
      j_[std::string(key)] = toValue(*v);
    } else if (o == always) {
      j_[std::string(key)] = nullptr;
    }
  }

  void operator()(std::string_view key, const std::optional<TimePoint>& v, Omit) {
    j_[std::string(key)] = v ? json::timeToJson(*v) : Json(std::string(kZeroTimeText));
  }

  template <class T>
  void operator()(std::string_view key, const T& v, Omit o) {
    Json value = toValue(v);
    if constexpr (IsVector<T>::value) {
      if (v.empty()) value = nullptr;  // Go's nil slice
    }
    if (o == omit) {
      json::putOmitEmpty(j_, key, value);
    } else {
      j_[std::string(key)] = std::move(value);
    }
  }

 private:
  Json& j_;
};

template <Record R>
void encodeRecord(Json& j, const R& v) {
  j = Json::object();
  Fields<R>::each(v, Encoder(j));
}

// ---- decoding ----

std::string jsonKind(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

std::string goTypeName(std::string_view goName) { return "ipc." + std::string(goName); }

template <Record R>
Status decodeRecord(const Json& j, R& out, std::string_view path);

// Fills one record's fields from an object. `path` is the key path from the top-level
// record, which Go's errors name together with the innermost record.
template <Record R>
class Decoder {
 public:
  Decoder(const Json& obj, std::string_view path)
      : obj_(obj),
        path_(path),
        reader_(obj, path.empty() ? std::string(Fields<R>::goName)
                                  : std::string(Fields<R>::goName) + "." + std::string(path)) {}

  void operator()(std::string_view key, std::string& v, Omit) { viaReader(key, v); }
  void operator()(std::string_view key, bool& v, Omit) { viaReader(key, v); }
  void operator()(std::string_view key, int64_t& v, Omit) { viaReader(key, v); }
  void operator()(std::string_view key, double& v, Omit) { viaReader(key, v); }
  void operator()(std::string_view key, std::vector<std::string>& v, Omit) {
    const Json* raw = find(key);
    if (raw != nullptr && raw->is_null()) {
      v.clear();
      return;
    }
    viaReader(key, v);
  }

  void operator()(std::string_view key, Duration& v, Omit) {
    int64_t ns = v.count();
    viaReader(key, ns);
    if (!failed()) v = Duration(ns);
  }

  void operator()(std::string_view key, uint64_t& v, Omit) {
    const Json* raw = find(key);
    if (raw == nullptr || raw->is_null()) return;
    if (raw->is_number_unsigned()) {
      v = raw->get<uint64_t>();
    } else if (raw->is_number_integer() && raw->get<int64_t>() >= 0) {
      v = static_cast<uint64_t>(raw->get<int64_t>());
    } else if (raw->is_number()) {
      typeError(key, "number " + raw->dump(), "uint64");
    } else {
      typeError(key, jsonKind(*raw), "uint64");
    }
  }

  void operator()(std::string_view key, std::optional<bool>& v, Omit) {
    const Json* raw = find(key);
    if (raw == nullptr) return;
    if (raw->is_null()) {
      v.reset();
    } else if (raw->is_boolean()) {
      v = raw->get<bool>();
    } else {
      typeError(key, jsonKind(*raw), "bool");
    }
  }

  void operator()(std::string_view key, std::optional<std::vector<std::string>>& v, Omit) {
    const Json* raw = find(key);
    if (raw == nullptr) return;
    if (raw->is_null()) {
      v.reset();
      return;
    }
    std::vector<std::string> list;
    viaReader(key, list);
    if (!failed()) v = std::move(list);
  }

  void operator()(std::string_view key, std::optional<Json>& v, Omit) {
    const Json* raw = find(key);
    if (raw != nullptr) v = *raw;  // kept verbatim, a null included
  }

  void operator()(std::string_view key, std::optional<TimePoint>& v, Omit) {
    const Json* raw = find(key);
    if (raw == nullptr || raw->is_null()) return;
    if (!raw->is_string()) {
      setError(Error("Time.UnmarshalJSON: input is not a JSON string"));
      return;
    }
    const auto& s = raw->get_ref<const std::string&>();
    if (s == kZeroTimeText) {
      v.reset();
      return;
    }
    auto t = json::timeFromJson(*raw);
    if (!t) {
      setError(t.error());
      return;
    }
    v = *t;
  }

  template <Record N>
  void operator()(std::string_view key, std::optional<N>& v, Omit) {
    const Json* raw = find(key);
    if (raw == nullptr) return;
    if (raw->is_null()) {
      v.reset();
      return;
    }
    if (!raw->is_object()) {
      typeError(key, jsonKind(*raw), goTypeName(Fields<N>::goName));
      return;
    }
    N nested = v.value_or(N{});
    if (auto st = decodeRecord(*raw, nested, childPath(key)); !st) {
      setError(st.error());
      return;
    }
    v = std::move(nested);
  }

  template <Record N>
  void operator()(std::string_view key, std::vector<N>& v, Omit) {
    const Json* raw = find(key);
    if (raw == nullptr) return;
    if (raw->is_null()) {
      v.clear();
      return;
    }
    if (!raw->is_array()) {
      typeError(key, jsonKind(*raw), "[]" + goTypeName(Fields<N>::goName));
      return;
    }
    std::vector<N> list;
    list.reserve(raw->size());
    for (const auto& elem : *raw) {
      N item{};
      if (!elem.is_null()) {
        if (!elem.is_object()) {
          typeError(key, jsonKind(elem), goTypeName(Fields<N>::goName));
          return;
        }
        if (auto st = decodeRecord(elem, item, childPath(key)); !st) {
          setError(st.error());
          return;
        }
      }
      list.push_back(std::move(item));
    }
    v = std::move(list);
  }

  Status finish() {
    if (error_) return fail(*error_);
    return reader_.finish();
  }

 private:
  const Json& obj_;
  std::string path_;
  json::Reader reader_;
  std::optional<Error> error_;

  bool failed() const { return error_.has_value() || !reader_.ok(); }

  const Json* find(std::string_view key) const {
    if (failed()) return nullptr;
    auto it = obj_.find(std::string(key));
    return it == obj_.end() ? nullptr : &*it;
  }

  template <class T>
  void viaReader(std::string_view key, T& v) {
    if (!failed()) reader_.get(key, v);
  }

  std::string childPath(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  void setError(Error e) {
    if (!error_) error_ = std::move(e);
  }

  void typeError(std::string_view key, const std::string& what, const std::string& goType) {
    setError(Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what,
                               Fields<R>::goName, childPath(key), goType)));
  }
};

template <Record R>
Status decodeRecord(const Json& j, R& out, std::string_view path) {
  Decoder<R> d(j, path);
  Fields<R>::each(out, d);
  return d.finish();
}

template <Record R>
Status decodeTop(const Json& j, R& out) {
  if (j.is_null()) return ok();
  if (!j.is_object()) {
    return failf("json: cannot unmarshal {} into Go value of type {}", jsonKind(j),
                 goTypeName(Fields<R>::goName));
  }
  return decodeRecord(j, out, "");
}

}  // namespace

#define TORVANE_IPC_DEFINE(T)                               \
  void to_json(Json& j, const T& v) { encodeRecord(j, v); } \
  Status decode(const Json& j, T& out) { return decodeTop(j, out); }
TORVANE_IPC_RECORDS(TORVANE_IPC_DEFINE)
#undef TORVANE_IPC_DEFINE

Result<Request> parseRequest(std::string_view line) {
  auto j = json::parse(line);
  if (!j) return fail(j.error());
  if (!j->is_object()) {
    return failf("json: cannot unmarshal {} into Go value of type ipc.Request", jsonKind(*j));
  }
  Request req;
  if (auto st = decode(*j, req); !st) return fail(st.error());
  return req;
}

}  // namespace torvane::ipc
