#include "internal/api/records_heartbeat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvane::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

template <class T>
T must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : T{};
}

TEST(HeartbeatRequest, AlwaysPresentKeysEvenWhenZero) {
  EXPECT_EQ(encodeRecord(HeartbeatRequest{}),
            R"({"agent_id":"","tenant_id":"","rx_bytes":0,"tx_bytes":0,"connected_gateways":0,)"
            R"("system_load":{"cpu":0,"mem":0},"connected":false})");
}

TEST(HeartbeatRequest, FullRecord) {
  HeartbeatRequest hb;
  hb.AgentID = "agent-1";
  hb.TenantID = "tenant-1";
  hb.RXBytes = 1024;
  hb.TXBytes = 9007199254740993;  // past double precision: must stay exact
  hb.ConnectedGateways = 2;
  hb.SystemLoad = {12.5, 40};
  hb.Candidates = {Candidate{"203.0.113.7", 51820, "udp", "srflx"}};
  hb.NATType = "port_restricted";
  hb.PunchStats = {PunchStat{"pk1",
                             3,
                             1,
                             {CandidateHit{"198.51.100.2", 4500, "udp", 2, false, "timeout"},
                              CandidateHit{"198.51.100.3", 4501, "udp", 1, true, ""}}}};
  hb.GatewayID = "gw-1";
  hb.TunnelIP = "100.64.0.2";
  hb.Connected = true;
  hb.OS = "windows";
  hb.Version = "1.4.0";
  hb.PolicyVersion = "v7";
  hb.AllowedRoutes = {"10.0.0.0/8"};
  hb.Posture = std::make_shared<PostureSnapshot>(PostureSnapshot{
      {PostureCheck{"firewall", true, false, "", "", "", "2026-01-02T03:04:05Z"}},
      90,
      "2026-01-02T03:04:06Z",
      "windows",
      "amd64",
      "1.4.0"});
  hb.DNSFailureMode = "strict";
  hb.DNSResolverState = "drift";
  hb.DNSResolverReason = "resolver <changed> & reset";
  hb.DNSResolverCheckedAt = "2026-01-02T03:04:07Z";
  hb.DNSStrictGuardActive = false;
  hb.DNSStrictGuardApplyError = "guard failed";
  hb.TLSInspectionTrustState = "active";
  hb.TLSInspectionTrustFingerprint = "sha256:ab";
  hb.TLSInspectionTrustGeneration = 3;
  hb.TLSInspectionActiveTrustFingerprint = "sha256:ab";
  hb.TLSInspectionActiveTrustGeneration = 3;
  hb.TLSInspectionPendingTrustFingerprint = "sha256:cd";
  hb.TLSInspectionPendingTrustGeneration = 4;
  hb.TLSInspectionTrustError = "install failed";
  hb.FailoverEvents = {FailoverEventReport{"2026-01-02T03:04:08Z", "10.0.0.0/8", "gw-1", "gw-2", "unhealthy", true}};
  hb.GatewayHealth = {GatewayHealthReport{"gw-1", "healthy", 23, "2026-01-02T03:04:09Z", 0},
                      GatewayHealthReport{"gw-2", "down", 0, "", 4}};
  hb.FarwayRegion = "eu-west";
  hb.FarwayRulePinned = true;

  const std::string want =
      R"({"agent_id":"agent-1","tenant_id":"tenant-1","rx_bytes":1024,"tx_bytes":9007199254740993,)"
      R"("connected_gateways":2,"system_load":{"cpu":12.5,"mem":40},)"
      R"("candidates":[{"ip":"203.0.113.7","port":51820,"proto":"udp","type":"srflx"}],)"
      R"("nat_type":"port_restricted","punch_stats":[{"peer_public_key":"pk1","successes":3,"failures":1,)"
      R"("candidates":[{"ip":"198.51.100.2","port":4500,"proto":"udp","attempts":2,"success":false,)"
      R"("error":"timeout"},{"ip":"198.51.100.3","port":4501,"proto":"udp","attempts":1,"success":true}]}],)"
      R"("gateway_id":"gw-1","tunnel_ip":"100.64.0.2","connected":true,"os":"windows","version":"1.4.0",)"
      R"("policy_version":"v7","allowed_routes":["10.0.0.0/8"],"posture":{"checks":[{"type":"firewall",)"
      R"("passed":true,"checked_at":"2026-01-02T03:04:05Z"}],"trust_score":90,)"
      R"("collected_at":"2026-01-02T03:04:06Z","platform":"windows","arch":"amd64","agent_version":"1.4.0"},)"
      R"("dns_failure_mode":"strict","dns_resolver_state":"drift",)"
      R"("dns_resolver_reason":"resolver \u003cchanged\u003e \u0026 reset",)"
      R"("dns_resolver_checked_at":"2026-01-02T03:04:07Z","dns_strict_guard_active":false,)"
      R"("dns_strict_guard_apply_error":"guard failed","tls_inspection_trust_state":"active",)"
      R"("tls_inspection_trust_fingerprint":"sha256:ab","tls_inspection_trust_generation":3,)"
      R"("tls_inspection_active_trust_fingerprint":"sha256:ab","tls_inspection_active_trust_generation":3,)"
      R"("tls_inspection_pending_trust_fingerprint":"sha256:cd","tls_inspection_pending_trust_generation":4,)"
      R"("tls_inspection_trust_error":"install failed",)"
      R"("failover_events":[{"timestamp":"2026-01-02T03:04:08Z","route":"10.0.0.0/8","from_gateway":"gw-1",)"
      R"("to_gateway":"gw-2","reason":"unhealthy","automatic":true}],)"
      R"("gateway_health":[{"gateway_id":"gw-1","status":"healthy","latency_ms":23,)"
      R"("last_handshake":"2026-01-02T03:04:09Z"},{"gateway_id":"gw-2","status":"down","consecutive_fail":4}],)"
      R"("farway_region":"eu-west","farway_rule_pinned":true})";
  EXPECT_EQ(encodeRecord(hb), want);

  // And it reads back to the same bytes.
  HeartbeatRequest back = must(decodeRecord<HeartbeatRequest>(want));
  EXPECT_EQ(encodeRecord(back), want);
}

TEST(HeartbeatRequest, OptionalBooleans) {
  struct Case {
    std::string name;
    std::optional<bool> guard;
    bool pinned;
    std::string wantTail;
  };
  const std::vector<Case> cases = {
      {"guard unset, not pinned", std::nullopt, false, R"("connected":false})"},
      {"guard false is sent", false, false, R"("connected":false,"dns_strict_guard_active":false})"},
      {"guard true", true, false, R"("connected":false,"dns_strict_guard_active":true})"},
      {"pinned true", std::nullopt, true, R"("connected":false,"farway_rule_pinned":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeartbeatRequest hb;
    hb.DNSStrictGuardActive = c.guard;
    hb.FarwayRulePinned = c.pinned;
    std::string got = encodeRecord(hb);
    EXPECT_THAT(got, ::testing::EndsWith(c.wantTail));
  }
}

TEST(HeartbeatResponse, Decodes) {
  HeartbeatResponse resp = must(decodeRecord<HeartbeatResponse>(
      R"({"commands":[{"type":"reload_config","policy_version":"v8"},)"
      R"({"type":"failover","gateway_id":"gw-2","route":"10.0.0.0/8","duration":300}],)"
      R"("revoked":true,"posture_compliant":true,)"
      R"("posture_violations":[{"check_type":"antivirus","message":"AV off","severity":"warning"}],)"
      R"("posture_action":"warn","posture_policy_enabled":false,)"
      R"("service_health":[{"service_id":"s1","gateway_id":"gw-1","status":"unhealthy","latency_ms":120,)"
      R"("checked_at":"2026-01-02T03:04:05Z"}],"server_time":"2026-01-02T03:04:05Z"})"));
  EXPECT_THAT(resp.Commands, ElementsAre(Command{"reload_config", "v8", "", "", 0},
                                         Command{"failover", "", "gw-2", "10.0.0.0/8", 300}));
  EXPECT_TRUE(resp.Revoked);
  EXPECT_TRUE(resp.PostureCompliant);
  EXPECT_THAT(resp.PostureViolations, ElementsAre(PostureViolation{"antivirus", "AV off", "warning", "", ""}));
  EXPECT_EQ(resp.PostureAction, "warn");
  EXPECT_EQ(resp.PosturePolicyEnabled, std::optional<bool>(false));
  EXPECT_THAT(resp.ServiceHealth,
              ElementsAre(ServiceHealthUpdate{"s1", "gw-1", "unhealthy", 120, "2026-01-02T03:04:05Z"}));
}

TEST(HeartbeatResponse, AbsentKeys) {
  HeartbeatResponse empty = must(decodeRecord<HeartbeatResponse>("{}"));
  EXPECT_FALSE(empty.PostureCompliant);  // absent reads as not compliant
  EXPECT_EQ(empty.PosturePolicyEnabled, std::nullopt);
  EXPECT_FALSE(empty.Revoked);
  EXPECT_THAT(empty.Commands, IsEmpty());

  HeartbeatResponse nulls =
      must(decodeRecord<HeartbeatResponse>(R"({"commands":null,"posture_policy_enabled":null,"revoked":null})"));
  EXPECT_EQ(nulls, HeartbeatResponse{});
  EXPECT_EQ(must(decodeRecord<HeartbeatResponse>("null")), HeartbeatResponse{});
}

TEST(HeartbeatResponse, Encodes) {
  EXPECT_EQ(encodeRecord(HeartbeatResponse{}), "{}");
  HeartbeatResponse r;
  r.PosturePolicyEnabled = false;
  r.Commands = {Command{"disconnect", "", "", "", 0}};
  EXPECT_EQ(encodeRecord(r), R"({"commands":[{"type":"disconnect"}],"posture_policy_enabled":false})");
}

TEST(HeartbeatResponse, WrongTypesFail) {
  struct Case {
    std::string name;
    std::string body;
    std::string wantInError;
  };
  const std::vector<Case> cases = {
      {"revoked as text", R"({"revoked":"true"})", "revoked"},
      {"commands as object", R"({"commands":{}})", "cannot unmarshal object"},
      {"command not an object", R"({"commands":["reload"]})", "cannot unmarshal string"},
      {"duration as text", R"({"commands":[{"type":"x","duration":"5m"}]})", "duration"},
      {"policy flag as number", R"({"posture_policy_enabled":1})", "posture_policy_enabled"},
      {"latency as float", R"({"service_health":[{"latency_ms":1.5}]})", "latency_ms"},
      {"not JSON", "<html>502</html>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeRecord<HeartbeatResponse>(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), HasSubstr(c.wantInError));
  }
}

TEST(RegisterRequest, Encodes) {
  RegisterRequest fresh;
  fresh.Hostname = "DESKTOP-1";
  fresh.WGPublicKey = "hN2x+Zp7G1sG0v2Q0yQm2c4nq5m3PZ1W8m0yU2rJx0E=";
  fresh.Platform = "windows/amd64";
  EXPECT_EQ(encodeRecord(fresh),
            R"({"hostname":"DESKTOP-1","public_wg_key":"hN2x+Zp7G1sG0v2Q0yQm2c4nq5m3PZ1W8m0yU2rJx0E=",)"
            R"("platform":"windows/amd64"})");

  RegisterRequest again = fresh;
  again.AgentID = "agent-1";
  again.Candidates = {Candidate{"192.168.1.5", 51820, "udp", "host"}};
  again.Version = "1.4.0";
  EXPECT_EQ(encodeRecord(again),
            R"({"agent_id":"agent-1","hostname":"DESKTOP-1",)"
            R"("public_wg_key":"hN2x+Zp7G1sG0v2Q0yQm2c4nq5m3PZ1W8m0yU2rJx0E=","platform":"windows/amd64",)"
            R"("candidates":[{"ip":"192.168.1.5","port":51820,"proto":"udp","type":"host"}],"version":"1.4.0"})");
}

TEST(SmallAnswers, Decode) {
  EXPECT_EQ(must(decodeRecord<RegisterResponse>(
                R"({"agent_id":"agent-1","tenant_id":"t-1","config_version":"v1","tunnel_cidr":"100.64.0.2/32",)"
                R"("tunnel_ipv6":"fd00::2","tunnel_ipv6_cidr":"fd00::2/128","token":"ignored"})")),
            (RegisterResponse{"agent-1", "t-1", "v1", "100.64.0.2/32", "fd00::2", "fd00::2/128"}));
  EXPECT_EQ(must(decodeRecord<AgentIdentityResponse>(R"({"tunnel_cidr":"100.64.0.2/32"})")),
            (AgentIdentityResponse{"100.64.0.2/32", "", ""}));
  EXPECT_EQ(must(decodeRecord<DesiredFarwayRegionResponse>(
                R"({"region":"eu-west","current":"us-east","changed":true,"rule_id":"r-1",)"
                R"("selection_mode":"require","degraded":false})")),
            (DesiredFarwayRegionResponse{"eu-west", "us-east", true, "r-1", "require", false}));
  EXPECT_EQ(must(decodeRecord<UpgradeInfo>(
                R"({"min_version":"2.0.0","download_url":"https://example.com/dl?a=1&b=2","message":"please upgrade"})")),
            (UpgradeInfo{"2.0.0", "https://example.com/dl?a=1&b=2", "please upgrade"}));
}

TEST(SmallAnswers, Encode) {
  EXPECT_EQ(encodeRecord(RegisterResponse{"a", "t", "v", "c", "", ""}),
            R"({"agent_id":"a","tenant_id":"t","config_version":"v","tunnel_cidr":"c"})");
  EXPECT_EQ(encodeRecord(AgentIdentityResponse{"c", "fd00::2", ""}), R"({"tunnel_cidr":"c","tunnel_ipv6":"fd00::2"})");
  EXPECT_EQ(encodeRecord(DesiredFarwayRegionResponse{}),
            R"({"region":"","current":"","changed":false,"rule_id":"","selection_mode":"","degraded":false})");
  EXPECT_EQ(encodeRecord(UpgradeInfo{"2.0.0", "https://example.com/dl?a=1&b=2", ""}),
            R"({"min_version":"2.0.0","download_url":"https://example.com/dl?a=1\u0026b=2","message":""})");
}

TEST(SmallAnswers, UpgradeBodyThatIsNotJSONFails) {
  // The API client keeps the last upgrade demand only when this decodes with a minimum version.
  EXPECT_FALSE(decodeRecord<UpgradeInfo>("upgrade required").has_value());
  EXPECT_EQ(must(decodeRecord<UpgradeInfo>(R"({"message":"old"})")).MinVersion, "");
}

}  // namespace
}  // namespace torvane::api
