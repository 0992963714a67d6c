#include "internal/ipc/types.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/text.hpp"

namespace torvane::ipc {
namespace {

StatusResult fullStatus() {
  StatusResult s;
  s.DNSBlock = DNSBlockNotice{"ads.example.com", "c-1", "ads", "policy", "2026-03-01T12:00:00.123456789Z"};
  s.DNSResolverPoolUnavailable = true;
  s.AgentStatus = "online";
  s.ConnectionState = "connected";
  s.ConnectionSubtext = "Tunnel interface missing";
  s.GatewaysTotal = 2;
  s.GatewaysConnected = 1;
  s.Connected = true;
  s.GatewayID = "gw-1";
  s.GatewayRegion = "eu-central";
  s.GatewayLat = 52.52;
  s.GatewayLon = 13.405;
  s.AgentLat = 48.8566;
  s.AgentLon = 2.3522;
  s.TunnelIP = "100.64.0.2";
  s.PolicyVersion = "v7";
  PeerInfo p1;
  p1.ID = "gw-1";
  p1.Name = "Berlin Gateway";
  p1.Region = "eu-central";
  p1.Type = "gateway";
  p1.Status = "connected";
  p1.Latency = "12ms";
  p1.LastHandshake = "5s ago";
  p1.Endpoint = "203.0.113.1:51820";
  p1.Lat = 52.52;
  p1.Lon = 13.405;
  p1.AllowedIPs = {"10.0.0.0/8"};
  p1.ExitCapable = true;
  p1.ExitEnabled = true;
  PeerInfo p2;
  p2.ID = "gw-2";
  p2.Name = "Gateway gw-2";
  p2.Type = "exit";
  p2.Status = "ready";
  s.Peers = {p1, p2};
  s.ExitNodeID = "gw-1";
  s.ExitNodeRegion = "eu-central";
  s.ExitNodeStatus = "connected";
  s.ExitEgressIP = "203.0.113.1";
  s.ExitNodeMode = "optional";
  s.ExitNodeEnabled = true;
  s.SelectedExitNodeID = "gw-1";
  s.ExitSelectionAuto = true;
  s.ExitSwitchNotice = "switched";
  s.ExitSwitchAt = 1772366400;
  s.LastPolicySync = "2026-03-01T12:00:00Z";
  s.RXBytes = 18446744073709551615ull;
  s.TXBytes = 42;
  s.LastError = "reconnecting (attempt 2)";
  s.ComplianceState = "verified";
  s.LastVerifiedAt = "2026-03-01T12:00:01Z";
  s.VerificationIssues = {"dns: drift"};
  s.FailClosed = true;
  s.UpgradeRequired = true;
  s.MinVersion = "0.2.0";
  s.DownloadURL = "https://example.com/dl?a=1&b=2";
  s.UpdateAvailable = true;
  s.UpdateVersion = "0.2.1";
  s.UpdateState = "downloading";
  s.UpdateError = "e";
  s.UpdateProgress = -1;
  s.UpdateCheckedAt = "2026-03-01T11:00:00Z";
  s.LatencyMs = 12;
  s.SessionDuration = "5m";
  s.SessionStartTime = 1772366000;
  s.FarwayPolicyState = "available";
  s.PostureScore = 85;
  s.PostureCompliant = true;
  s.PosturePolicyEnabled = false;
  PostureCheckResult fw;
  fw.Type = "firewall";
  fw.Passed = true;
  PostureCheckResult av;
  av.Type = "antivirus";
  av.TimedOut = true;
  av.Value = "none";
  av.Details = "d";
  av.Remediation = "install";
  av.RemediationURL = "https://example.com/av";
  av.Severity = "critical";
  s.PostureChecks = {fw, av};
  s.AccessDenied = true;
  AccessDenialInfo denial;
  denial.Reason = "posture_violation";
  denial.Title = "Access blocked";
  denial.Description = "desc";
  PostureCheckResult failed;
  failed.Type = "antivirus";
  denial.FailedChecks = {failed};
  denial.TotalChecks = 2;
  denial.FailedCount = 1;
  denial.PolicyName = "p";
  denial.EvaluatedAt = "2026-03-01T12:00:00Z";
  denial.ServiceName = "svc";
  denial.ContactEmail = "it@example.com";
  denial.ContactURL = "https://example.com/help";
  denial.CanSelfRemediate = true;
  s.AccessDenial = denial;
  s.EnforcedAutoConnect = "enforce_on";
  s.EnforcedLaunchOnStartup = "enforce_off";
  s.EnforcedKillSwitch = "enforce_on";
  s.EnforcedDisableDisconnect = "enforce_on";
  s.EnforcedMinAgentVersion = "0.1.0";
  s.EnforcedSessionTimeoutHours = 8;
  s.EnforcedTamperProtection = "enforce_on";
  s.EnforcedTrustedNetworks = "office";
  s.EnforcedCaptivePortalDetection = "enforce_on";
  s.EnforcedDNSServers = "10.0.0.53";
  s.EnforcedLogLevelOverride = "debug";
  s.KillSwitchActive = true;
  s.VersionCompliance = "outdated";
  s.MinVersionRequired = "0.2.0";
  s.OnTrustedNetwork = true;
  s.CaptivePortalDetected = true;
  s.TrustPolicyMode = "managed";
  s.TrustPolicyCompliant = true;
  s.UserIPCAvailable = true;
  s.UserIPCReason = "r";
  s.ConflictingDNSResolvers = {"192.0.2.53"};
  s.DNSRedirectError = "x";
  s.DNSVerificationState = "drift";
  s.DNSVerificationReason = "why";
  s.DNSVerificationDetails = {"a", "b"};
  s.DNSVerificationCheckedAt = "2026-03-01T12:00:02Z";
  s.DNSFailureMode = "strict";
  s.DNSLeakGuardState = "protected";
  s.DNSLeakGuardError = "g";
  s.TLSInspectionTrustState = "active";
  s.TLSInspectionTrustFingerprint = "ab:cd";
  s.TLSInspectionTrustGeneration = 3;
  s.TLSInspectionTrustError = "t";
  s.WebProxySteering = "applied";
  s.WebProxySteeringError = "w";
  s.DNSDegradedSeconds = 30;
  DNSProxyStats st{10, 9, 1, 1, 1, 1, 12, 1, 1, 1, 1, 1, 5, 2, 1, 1, 0};
  s.DNSProxy = st;
  return s;
}

// Written by hand from the key table, not produced by the encoder.
const std::string kFullStatusJSON =
    R"({"dns_block":{"domain":"ads.example.com","correlation_id":"c-1","category":"ads","reason_code":"policy","at":"2026-03-01T12:00:00.123456789Z"},)"
    R"("dns_resolver_pool_unavailable":true,"agent_status":"online","connection_state":"connected",)"
    R"("connection_subtext":"Tunnel interface missing","gateways_total":2,"gateways_connected":1,"connected":true,)"
    R"("gateway_id":"gw-1","gateway_region":"eu-central","gateway_lat":52.52,"gateway_lon":13.405,)"
    R"("agent_lat":48.8566,"agent_lon":2.3522,"tunnel_ip":"100.64.0.2","policy_version":"v7",)"
    R"("peers":[{"id":"gw-1","name":"Berlin Gateway","region":"eu-central","type":"gateway","status":"connected",)"
    R"("latency":"12ms","last_handshake":"5s ago","endpoint":"203.0.113.1:51820","lat":52.52,"lon":13.405,)"
    R"("allowed_ips":["10.0.0.0/8"],"exit_capable":true,"exit_enabled":true},)"
    R"({"id":"gw-2","name":"Gateway gw-2","type":"exit","status":"ready"}],)"
    R"("exit_node_id":"gw-1","exit_node_region":"eu-central","exit_node_status":"connected",)"
    R"("exit_egress_ip":"203.0.113.1","exit_node_mode":"optional","exit_node_enabled":true,)"
    R"("selected_exit_node_id":"gw-1","exit_selection_auto":true,"exit_switch_notice":"switched",)"
    R"("exit_switch_at":1772366400,"last_policy_sync":"2026-03-01T12:00:00Z",)"
    R"j("rx_bytes":18446744073709551615,"tx_bytes":42,"last_error":"reconnecting (attempt 2)",)j"
    R"("compliance_state":"verified","last_verified_at":"2026-03-01T12:00:01Z",)"
    R"("verification_issues":["dns: drift"],"fail_closed":true,"upgrade_required":true,)"
    R"("min_version":"0.2.0","download_url":"https://example.com/dl?a=1\u0026b=2",)"
    R"("update_available":true,"update_version":"0.2.1","update_state":"downloading","update_error":"e",)"
    R"("update_progress":-1,"update_checked_at":"2026-03-01T11:00:00Z","latency_ms":12,)"
    R"("session_duration":"5m","session_start_time":1772366000,"farway_policy_state":"available",)"
    R"("posture_score":85,"posture_compliant":true,"posture_policy_enabled":false,)"
    R"("posture_checks":[{"type":"firewall","passed":true},{"type":"antivirus","passed":false,"timed_out":true,)"
    R"("value":"none","details":"d","remediation":"install","remediation_url":"https://example.com/av",)"
    R"("severity":"critical"}],"access_denied":true,)"
    R"("access_denial":{"reason":"posture_violation","title":"Access blocked","description":"desc",)"
    R"("failed_checks":[{"type":"antivirus","passed":false}],"total_checks":2,"failed_count":1,)"
    R"("policy_name":"p","evaluated_at":"2026-03-01T12:00:00Z","service_name":"svc",)"
    R"("contact_email":"it@example.com","contact_url":"https://example.com/help","can_self_remediate":true},)"
    R"("enforced_auto_connect":"enforce_on","enforced_launch_on_startup":"enforce_off",)"
    R"("enforced_kill_switch":"enforce_on","enforced_disable_disconnect":"enforce_on",)"
    R"("enforced_min_agent_version":"0.1.0","enforced_session_timeout_hours":8,)"
    R"("enforced_tamper_protection":"enforce_on","enforced_trusted_networks":"office",)"
    R"("enforced_captive_portal_detection":"enforce_on","enforced_dns_servers":"10.0.0.53",)"
    R"("enforced_log_level_override":"debug","kill_switch_active":true,"version_compliance":"outdated",)"
    R"("min_version_required":"0.2.0","on_trusted_network":true,"captive_portal_detected":true,)"
    R"("trust_policy_mode":"managed","trust_policy_compliant":true,"user_ipc_available":true,)"
    R"("user_ipc_reason":"r","conflicting_dns_resolvers":["192.0.2.53"],"dns_redirect_error":"x",)"
    R"("dns_verification_state":"drift","dns_verification_reason":"why","dns_verification_details":["a","b"],)"
    R"("dns_verification_checked_at":"2026-03-01T12:00:02Z","dns_failure_mode":"strict",)"
    R"("dns_leak_guard_state":"protected","dns_leak_guard_error":"g","tls_inspection_trust_state":"active",)"
    R"("tls_inspection_trust_fingerprint":"ab:cd","tls_inspection_trust_generation":3,)"
    R"("tls_inspection_trust_error":"t","web_proxy_steering":"applied","web_proxy_steering_error":"w",)"
    R"("dns_degraded_seconds":30,"dns_proxy":{"queries":10,"answered":9,"stale_served":1,)"
    R"("client_failures":1,"failovers":1,"outage_episodes":1,"upstream_attempts":12,"upstream_timeouts":1,)"
    R"("upstream_net_errors":1,"upstream_servfails":1,"upstream_refused":1,"upstream_unusable":1,)"
    R"("latency_le_100ms":5,"latency_le_500ms":2,"latency_le_1s":1,"latency_le_2500ms":1}})";

TEST(StatusResultJSON, EmptyRecordHasOnlyTheAlwaysPresentKeys) {
  EXPECT_EQ(marshal(StatusResult{}),
            R"({"agent_status":"","connection_state":"","gateways_total":0,"gateways_connected":0,"connected":false})");
}

TEST(StatusResultJSON, FullRecordMatchesGoldenTextAndHas91Keys) {
  StatusResult s = fullStatus();
  EXPECT_EQ(marshal(s), kFullStatusJSON);
  EXPECT_EQ(Json(s).size(), 91u);
}

TEST(StatusResultJSON, DecodesGoldenTextBackToTheSameRecord) {
  auto back = unmarshal<StatusResult>(kFullStatusJSON);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(marshal(*back), kFullStatusJSON);
  ASSERT_TRUE(back->PosturePolicyEnabled.has_value());
  EXPECT_FALSE(*back->PosturePolicyEnabled);
  EXPECT_EQ(back->RXBytes, 18446744073709551615ull);
  EXPECT_EQ(back->DownloadURL, "https://example.com/dl?a=1&b=2");
}

TEST(StatusResultJSON, PosturePolicyEnabledHasThreeStates) {
  StatusResult s;
  EXPECT_FALSE(Json(s).contains("posture_policy_enabled"));
  s.PosturePolicyEnabled = false;
  EXPECT_EQ(Json(s)["posture_policy_enabled"], false);
  s.PosturePolicyEnabled = true;
  EXPECT_EQ(Json(s)["posture_policy_enabled"], true);
}

TEST(StatusResultJSON, DecodingIgnoresUnknownKeysAndMissingPeers) {
  auto s = unmarshal<StatusResult>(R"({"agent_status":"online","from_the_future":{"x":[1,2]},"connected":true})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->AgentStatus, "online");
  EXPECT_TRUE(s->Connected);
  EXPECT_TRUE(s->Peers.empty());
  EXPECT_FALSE(s->DNSBlock.has_value());
}

TEST(StatusResultJSON, DecodingNullsLeavesRecordsAbsent) {
  auto s = unmarshal<StatusResult>(
      R"({"dns_block":null,"peers":null,"posture_policy_enabled":null,"access_denial":null,"dns_proxy":null})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_FALSE(s->DNSBlock.has_value());
  EXPECT_FALSE(s->PosturePolicyEnabled.has_value());
  EXPECT_FALSE(s->AccessDenial.has_value());
  EXPECT_FALSE(s->DNSProxy.has_value());
}

// A sender may spell a key in any case: every kind of field takes it, as a Go peer would.
TEST(RecordKeysJSON, MatchIgnoringCaseForEveryKindOfField) {
  auto s = unmarshal<StatusResult>(
      R"({"AGENT_STATUS":"online","Connected":true,"Gateways_Total":3,"RX_BYTES":7,"Posture_Policy_Enabled":false,)"
      R"("PEERS":[{"ID":"gw-1"}],"Dns_Block":{"Domain":"ads.example.com"},"verification_ISSUES":["x"]})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->AgentStatus, "online");                     // text
  EXPECT_TRUE(s->Connected);                               // flag
  EXPECT_EQ(s->GatewaysTotal, 3);                          // integer
  EXPECT_EQ(s->RXBytes, 7u);                               // unsigned
  EXPECT_EQ(s->PosturePolicyEnabled, std::optional<bool>(false));  // optional flag
  ASSERT_EQ(s->Peers.size(), 1u);                          // list of records, and its fields
  EXPECT_EQ(s->Peers[0].ID, "gw-1");
  ASSERT_TRUE(s->DNSBlock.has_value());                    // optional record
  EXPECT_EQ(s->DNSBlock->Domain, "ads.example.com");
  EXPECT_EQ(s->VerificationIssues, std::vector<std::string>{"x"});  // list of texts

  auto req = parseRequest(R"({"ID":"1","Method":"Status","Payload":{"tail":5}})");
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_EQ(req->Method, "Status");
  ASSERT_TRUE(req->Payload.has_value());  // raw value
  EXPECT_EQ(*req->Payload, Json::parse(R"({"tail":5})"));

  auto farway = unmarshal<FarwayStatusResult>(R"({"Expires_At":"2026-03-01T12:00:00Z"})");
  ASSERT_TRUE(farway.has_value()) << farway.error().message();
  EXPECT_TRUE(farway->ExpiresAt.has_value());  // time

  auto args = unmarshal<ApplySettingsArgs>(R"({"TLS_PINS":["sha256/a"],"Auto_Connect":true})");
  ASSERT_TRUE(args.has_value()) << args.error().message();
  EXPECT_EQ(args->TLSPins, std::optional<std::vector<std::string>>(std::vector<std::string>{"sha256/a"}));
  EXPECT_EQ(args->AutoConnect, std::optional<bool>(true));

  auto login = unmarshal<LoginStartResult>(R"({"Expires_In":5000000000})");
  ASSERT_TRUE(login.has_value()) << login.error().message();
  EXPECT_EQ(login->ExpiresIn, std::chrono::seconds(5));  // duration
}

// Two keys that land on the same field: the later one wins, whatever the field's kind.
TEST(RecordKeysJSON, LaterKeyForTheSameFieldOverwrites) {
  auto s = unmarshal<StatusResult>(R"({"rx_bytes":1,"RX_BYTES":2,"agent_status":"a","Agent_Status":"b"})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->RXBytes, 2u);
  EXPECT_EQ(s->AgentStatus, "b");
}

TEST(StatusResultJSON, WrongTypesFailWithGoText) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"([1])", "json: cannot unmarshal array into Go value of type ipc.StatusResult"},
      {R"({"peers":"x"})", "json: cannot unmarshal string into Go struct field StatusResult.peers of type []ipc.PeerInfo"},
      {R"({"peers":[7]})", "json: cannot unmarshal number into Go struct field StatusResult.peers of type ipc.PeerInfo"},
      {R"({"dns_block":true})",
       "json: cannot unmarshal bool into Go struct field StatusResult.dns_block of type ipc.DNSBlockNotice"},
      {R"({"rx_bytes":-1})", "json: cannot unmarshal number -1 into Go struct field StatusResult.rx_bytes of type uint64"},
      {R"({"rx_bytes":"1"})", "json: cannot unmarshal string into Go struct field StatusResult.rx_bytes of type uint64"},
      {R"({"dns_proxy":{"queries":-2}})",
       "json: cannot unmarshal number -2 into Go struct field DNSProxyStats.dns_proxy.queries of type uint64"},
      {R"({"posture_policy_enabled":"yes"})",
       "json: cannot unmarshal string into Go struct field StatusResult.posture_policy_enabled of type bool"},
  };
  for (const auto& c : cases) {
    auto s = unmarshal<StatusResult>(c.input);
    ASSERT_FALSE(s.has_value()) << c.input;
    EXPECT_EQ(s.error().message(), c.error) << c.input;
  }
}

TEST(StatusResultJSON, NestedReaderErrorsNameTheInnermostRecordAndPath) {
  auto s = unmarshal<StatusResult>(R"({"peers":[{"id":5}]})");
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("PeerInfo.peers.id"), std::string::npos) << s.error().message();
}

TEST(FarwayStatusJSON, EmptyRecordWritesStateAndZeroTime) {
  EXPECT_EQ(marshal(FarwayStatusResult{}), R"({"state":"","expires_at":"0001-01-01T00:00:00Z"})");
}

TEST(FarwayStatusJSON, TimeIsRFC3339WithFractionAsNeededAndRoundTrips) {
  FarwayStatusResult r;
  r.State = "active";
  r.PopRegion = "eu-west";
  auto t = text::parseRFC3339("2026-03-01T12:00:00.5Z");
  ASSERT_TRUE(t.has_value());
  r.ExpiresAt = *t;
  r.LastErrorMessage = "boom";
  const std::string want =
      R"({"state":"active","pop_region":"eu-west","expires_at":"2026-03-01T12:00:00.5Z","last_error":"boom"})";
  EXPECT_EQ(marshal(r), want);

  auto back = unmarshal<FarwayStatusResult>(want);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_TRUE(back->ExpiresAt.has_value());
  EXPECT_EQ(*back->ExpiresAt, *t);
  EXPECT_EQ(back->LastErrorMessage, "boom");

  auto zero = unmarshal<FarwayStatusResult>(R"({"state":"idle","expires_at":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(zero.has_value()) << zero.error().message();
  EXPECT_FALSE(zero->ExpiresAt.has_value());
  EXPECT_FALSE(unmarshal<FarwayStatusResult>(R"({"expires_at":5})").has_value());
}

TEST(ApplySettingsArgsJSON, PinsAndOptionalFlags) {
  struct Case {
    ApplySettingsArgs args;
    const char* want;
  };
  ApplySettingsArgs cleared;
  cleared.TLSPins = std::vector<std::string>{};
  ApplySettingsArgs full;
  full.LogLevel = "debug";
  full.TLSPins = std::vector<std::string>{"sha256/AAAA", "sha256/BBBB"};
  full.LaunchOnStartup = false;
  full.AutoConnect = true;
  const Case cases[] = {
      {ApplySettingsArgs{}, R"({"log_level":"","tls_pins":null})"},
      {cleared, R"({"log_level":"","tls_pins":[]})"},
      {full, R"({"log_level":"debug","tls_pins":["sha256/AAAA","sha256/BBBB"],"launch_on_startup":false,"auto_connect":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(marshal(c.args), c.want);
    auto back = unmarshal<ApplySettingsArgs>(c.want);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(marshal(*back), c.want);
  }
  auto absent = unmarshal<ApplySettingsArgs>(R"({"log_level":"info"})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->TLSPins.has_value());
  EXPECT_FALSE(absent->AutoConnect.has_value());
}

TEST(LoginRecordsJSON, DurationsAreIntegerNanoseconds) {
  LoginStartResult r;
  r.UserCodeURL = "https://console.example.com/device";
  r.ExpiresIn = std::chrono::minutes(5);
  r.PollEvery = std::chrono::seconds(5);
  const std::string want =
      R"({"user_code_url":"https://console.example.com/device","device_code":"","expires_in":300000000000,"poll_every":5000000000})";
  EXPECT_EQ(marshal(r), want);
  auto back = unmarshal<LoginStartResult>(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ExpiresIn, std::chrono::minutes(5));
  EXPECT_EQ(back->PollEvery, std::chrono::seconds(5));

  LoginStartResult automatic;
  automatic.AutoLoginSucceeded = true;
  EXPECT_EQ(marshal(automatic),
            R"({"user_code_url":"","device_code":"","expires_in":0,"poll_every":0,"auto_login_succeeded":true})");

  EXPECT_EQ(marshal(LoginStatusResult{}), R"({"authorized":false})");
  LoginStatusResult st{true, "a-1", "t-1", "Org", "u@example.com", ""};
  EXPECT_EQ(marshal(st), R"({"authorized":true,"agent_id":"a-1","tenant_id":"t-1","org_name":"Org","email":"u@example.com"})");
}

TEST(SettingsJSON, AlwaysPresentKeysThenEnforcedValues) {
  EXPECT_EQ(marshal(SettingsResult{}), R"({"log_level":"","launch_on_startup":false,"auto_connect":false})");
  SettingsResult s;
  s.LogLevel = "info";
  s.AutoConnect = true;
  s.EnforcedKillSwitch = "enforce_on";
  s.EnforcedSessionTimeoutHours = 12;
  EXPECT_EQ(marshal(s),
            R"({"log_level":"info","launch_on_startup":false,"auto_connect":true,"enforced_kill_switch":"enforce_on","enforced_session_timeout_hours":12})");
}

TEST(AccountsJSON, EmptyListIsNullAndSummariesOmitEmpties) {
  EXPECT_EQ(marshal(AccountsListResult{}), R"({"accounts":null})");
  AccountsListResult r;
  r.ActiveID = "acc-1";
  r.Accounts = {AccountSummary{"acc-1", "t-1", "Org", "u@example.com", "token", "2026-01-01T00:00:00Z", "", true},
                AccountSummary{"acc-2", "", "", "", "", "", "", false}};
  const std::string want =
      R"({"active_id":"acc-1","accounts":[{"id":"acc-1","tenant_id":"t-1","org_name":"Org","user_email":"u@example.com",)"
      R"("enrollment_method":"token","created_at":"2026-01-01T00:00:00Z","active":true},{"id":"acc-2"}]})";
  EXPECT_EQ(marshal(r), want);
  auto back = unmarshal<AccountsListResult>(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Accounts.size(), 2u);
  EXPECT_EQ(marshal(*back), want);
}

TEST(PayloadRecordsJSON, KeysAndOmission) {
  EXPECT_EQ(marshal(FarwaySwitchRegionArgs{"eu-west", ""}), R"({"region":"eu-west"})");
  EXPECT_EQ(marshal(FarwaySwitchRegionArgs{"eu-west", "auto"}), R"({"region":"eu-west","trigger":"auto"})");
  EXPECT_EQ(marshal(FarwayRevokeArgs{}), R"({})");
  EXPECT_EQ(marshal(FailoverArgs{"gw-1"}), R"({"gateway_id":"gw-1"})");
  EXPECT_EQ(marshal(AccountArgs{"acc"}), R"({"account_id":"acc"})");
  EXPECT_EQ(marshal(SelectExitNodeArgs{""}), R"({"exit_node_id":""})");
  EXPECT_EQ(marshal(TokenLoginArgs{"tok"}), R"({"token":"tok"})");
  EXPECT_EQ(marshal(OIDCLoginArgs{"tok", "ten"}), R"({"token":"tok","tenant_id":"ten"})");
  EXPECT_EQ(marshal(GetLogsArgs{200}), R"({"tail":200})");
  EXPECT_EQ(marshal(SetExitNodeEnabledArgs{false}), R"({"enabled":false})");

  auto oidc = unmarshal<OIDCLoginArgs>(R"({"tenant_id":"ten","token":"tok","extra":1})");
  ASSERT_TRUE(oidc.has_value());
  EXPECT_EQ(oidc->Token, "tok");
  EXPECT_EQ(oidc->TenantID, "ten");
  // A payload of the wrong shape fails to decode and leaves the record empty.
  FailoverArgs f;
  EXPECT_FALSE(decode(Json(5), f).has_value());
  EXPECT_EQ(f.GatewayID, "");
}

TEST(EnvelopeJSON, ResponseKeysOrderAndEscapes) {
  Response bad{"17", false, "bad <x> & y\nsecond line", std::nullopt};
  EXPECT_EQ(marshal(bad), R"({"id":"17","ok":false,"error":"bad \u003cx\u003e \u0026 y\nsecond line"})");
  Response good{"", true, "", Json::parse(R"({"pong":"ok"})")};
  EXPECT_EQ(marshal(good), R"({"id":"","ok":true,"result":{"pong":"ok"}})");
  Response plain{"9", true, "", std::nullopt};
  EXPECT_EQ(marshal(plain), R"({"id":"9","ok":true})");
}

TEST(EnvelopeJSON, RequestPayloadStaysRaw) {
  Request r{"1", "Failover", Json::parse(R"({"gateway_id":"gw-1"})")};
  EXPECT_EQ(marshal(r), R"({"id":"1","method":"Failover","payload":{"gateway_id":"gw-1"}})");
  EXPECT_EQ(marshal(Request{"2", "GetStatus", std::nullopt}), R"({"id":"2","method":"GetStatus"})");
}

TEST(ParseRequest, AcceptsOneObject) {
  auto r = parseRequest(R"({"id":"1700000000000000000","method":"Failover","payload":{"gateway_id":"gw-1"},"other":1})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->ID, "1700000000000000000");
  EXPECT_EQ(r->Method, "Failover");
  ASSERT_TRUE(r->Payload.has_value());
  FailoverArgs args;
  ASSERT_TRUE(decode(*r->Payload, args).has_value());
  EXPECT_EQ(args.GatewayID, "gw-1");

  auto bare = parseRequest(R"({})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->ID, "");
  EXPECT_FALSE(bare->Payload.has_value());
}

TEST(ParseRequest, RejectsEverythingElse) {
  const char* bad[] = {
      "",
      " ",
      "{} x",
      "{}{}",
      "null",
      "[1]",
      "\"GetStatus\"",
      R"({"id":5,"method":"ping"})",
      R"({"id":"1","method":true})",
      R"({"id":"1","method":"ping")",
  };
  for (const char* line : bad) {
    EXPECT_FALSE(parseRequest(line).has_value()) << line;
  }
}

}  // namespace
}  // namespace torvane::ipc
