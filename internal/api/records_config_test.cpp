#include "internal/api/records_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvane::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A configuration answer as a control plane writes it, exercising every record once.
constexpr std::string_view kFullAnswer = R"({
  "policy_version": "v7",
  "stun_servers": ["stun.example.net:3478"],
  "gateways": [
    {"id": "gw-1", "name": "Frankfurt", "public_key": "PK1=", "endpoint": "198.51.100.10:51820",
     "region": "eu-central", "lat": 50.1, "lon": 8.7, "tunnel_address": "100.64.0.1",
     "tunnel_ipv6": "fd00::1",
     "candidates": [{"ip": "198.51.100.11", "port": 51821, "proto": "udp", "type": "host"}],
     "exit_capable": true, "exit_enabled": false, "allowed_ips": [], "services": []},
    {"id": "gw-2", "public_key": "PK2=", "endpoint": "198.51.100.20:51820", "region": "us-east",
     "allowed_ips": ["172.16.0.0/12"],
     "services": [{"policy_id": "p2", "service_id": "s2", "cidr": "172.16.1.0/24", "priority": 5,
                   "effect": "allow"}]}
  ],
  "allowed_routes": ["10.0.0.0/8"],
  "allowed_services": [{"policy_id": "p1", "service_id": "s1", "cidr": "10.1.0.0/16",
                        "protocol": "tcp", "port": 443, "priority": 10, "effect": "allow",
                        "bidirectional": true}],
  "denied_services": [{"policy_id": "p9", "service_id": "s9", "cidr": "10.9.0.0/16",
                       "priority": 1, "effect": "deny"}],
  "dns": "10.0.0.53",
  "dns_failure_mode": "strict",
  "dns_resolver_policy": {"required": true, "addresses": ["10.0.0.53"]},
  "tunnel_cidr": "100.64.0.2/32",
  "tunnel_ipv6": "fd00::2",
  "tunnel_ipv6_cidr": "fd00::2/128",
  "agent_lat": 52.5,
  "agent_lon": 13.4,
  "registered_public_key": "AGENTPK=",
  "exit": {"mode": "require", "selection_mode": "specific", "allowed_gateway_ids": ["gw-x"],
           "allowed_regions": ["eu-west"], "allowed_public_pop_ids": ["pop-1"],
           "public_path_preference": "prefer_public", "priority": 2, "require_fail_open": true,
           "gateways": [{"id": "gw-x", "name": "Exit", "public_key": "PKX=",
                         "endpoint": "203.0.113.5:51820", "region": "eu-west",
                         "exit_capable": true, "exit_enabled": true,
                         "allowed_ips": ["10.0.0.0/8"],
                         "services": [{"policy_id": "p1", "service_id": "s1", "priority": 1,
                                       "effect": "allow"}]}]},
  "org_name": "Example Org",
  "user_email": "user@example.com",
  "device_policy": {"auto_connect": "enforce_on", "kill_switch": "enforce_off",
                    "session_timeout_hours": 8,
                    "trusted_networks": "[\"Office\",\"10.0.0.0/8\"]",
                    "uninstall_token_hash": "ab12"},
  "dns_config": {"enabled": true, "domain_suffix": "corp.example",
                 "records": [{"fqdn": "git.corp.example", "ip": "10.1.2.3", "service_id": "s1"}]},
  "block_page": {"brand_name": "Example", "title": "Blocked", "message": "Not allowed",
                 "show_correlation_id": true},
  "web_proxy": {"enabled": true, "proxy_url": "http://10.0.0.8:3128", "pac_url": "",
                "tls_inspection_mode": "selective", "tls_inspection_trust_state": "active",
                "tls_inspection_ca_generation": 3,
                "tls_inspection_ready_gateway_ids": ["gw-1"]},
  "admission": {"compliant": false, "trust_score": 40,
                "violations": [{"check_type": "firewall", "message": "Firewall off",
                                "severity": "critical", "required": "on", "actual": "off"}],
                "action": "block", "policy_enabled": false},
  "admission_denied": true,
  "service_routes": [{"service_id": "s1", "name": "Git", "cidr": "10.1.0.0/16", "protocol": "tcp",
                      "gateways": [{"gateway_id": "gw-1", "priority": 1, "health_status": "healthy",
                                    "latency_ms": 12},
                                   {"gateway_id": "gw-2", "priority": 2,
                                    "health_status": "degraded", "latency_ms": 80}]}],
  "a_key_from_a_newer_control_plane": {"nested": [1, 2, 3]}
})";

template <class T>
T must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : T{};
}

ServiceRoute route(std::string policy, std::string service, std::string cidr, std::optional<int64_t> port,
                   int64_t priority, std::string effect, std::string protocol = "", bool bidirectional = false) {
  return ServiceRoute{std::move(policy), std::move(service), std::move(cidr), std::move(protocol), port,
                      priority,          std::move(effect),  bidirectional};
}

TEST(ConfigAnswer, ConvertsGatewaysToPeersWithFallbacks) {
  ConfigResponse cfg = must(decodeConfigAnswer(kFullAnswer));
  const ServiceRoute s1 = route("p1", "s1", "10.1.0.0/16", 443, 10, "allow", "tcp", true);
  const ServiceRoute s2 = route("p2", "s2", "172.16.1.0/24", std::nullopt, 5, "allow");
  const ServiceRoute s9 = route("p9", "s9", "10.9.0.0/16", std::nullopt, 1, "deny");

  ASSERT_EQ(cfg.Peers.size(), 2u);
  PeerConfig want1;
  want1.ID = "gw-1";
  want1.Name = "Frankfurt";
  want1.Endpoint = "198.51.100.10:51820";
  want1.PublicKey = "PK1=";
  want1.Region = "eu-central";
  want1.Lat = 50.1;
  want1.Lon = 8.7;
  want1.TunnelAddress = "100.64.0.1";
  want1.TunnelIPv6 = "fd00::1";
  want1.AllowedIPs = {"10.0.0.0/8"};  // own list empty: the answer's allowed routes
  want1.Keepalive = 25;
  want1.Candidates = {Candidate{"198.51.100.11", 51821, "udp", "host"}};
  want1.AllowedServices = {s1};  // own services empty: the answer's allowed services
  want1.DeniedServices = {s9};
  want1.ExitCapable = true;
  EXPECT_EQ(cfg.Peers[0], want1);

  PeerConfig want2;
  want2.ID = "gw-2";
  want2.Endpoint = "198.51.100.20:51820";
  want2.PublicKey = "PK2=";
  want2.Region = "us-east";
  want2.AllowedIPs = {"172.16.0.0/12"};
  want2.Keepalive = 25;
  want2.AllowedServices = {s2};
  want2.DeniedServices = {s9};
  EXPECT_EQ(cfg.Peers[1], want2);

  ASSERT_NE(cfg.Exit, nullptr);
  EXPECT_EQ(cfg.Exit->Mode, "require");
  EXPECT_EQ(cfg.Exit->SelectionMode, "specific");
  EXPECT_THAT(cfg.Exit->AllowedGatewayIDs, ElementsAre("gw-x"));
  EXPECT_THAT(cfg.Exit->AllowedRegions, ElementsAre("eu-west"));
  EXPECT_THAT(cfg.Exit->AllowedPublicPopIDs, ElementsAre("pop-1"));
  EXPECT_EQ(cfg.Exit->PublicPathPreference, "prefer_public");
  EXPECT_EQ(cfg.Exit->Priority, 2);
  EXPECT_TRUE(cfg.Exit->RequireFailOpen);
  ASSERT_EQ(cfg.Exit->Gateways.size(), 1u);
  PeerConfig wantExit;
  wantExit.ID = "gw-x";
  wantExit.Name = "Exit";
  wantExit.Endpoint = "203.0.113.5:51820";
  wantExit.PublicKey = "PKX=";
  wantExit.Region = "eu-west";
  wantExit.AllowedIPs = {"0.0.0.0/0", "::/0"};  // whatever the entry says
  wantExit.Keepalive = 25;
  wantExit.ExitCapable = true;
  wantExit.ExitEnabled = true;
  EXPECT_EQ(cfg.Exit->Gateways[0], wantExit);
}

TEST(ConfigAnswer, CopiesEverythingElse) {
  ConfigResponse cfg = must(decodeConfigAnswer(kFullAnswer));
  EXPECT_EQ(cfg.PolicyVersion, "v7");
  EXPECT_THAT(cfg.STUNServers, ElementsAre("stun.example.net:3478"));
  EXPECT_EQ(cfg.DNS, "10.0.0.53");
  EXPECT_EQ(cfg.DNSFailureMode, "strict");
  ASSERT_NE(cfg.DNSResolverPolicy, nullptr);
  EXPECT_EQ(*cfg.DNSResolverPolicy, (DNSResolverPolicy{true, {"10.0.0.53"}}));
  EXPECT_EQ(cfg.TunnelCIDR, "100.64.0.2/32");
  EXPECT_EQ(cfg.TunnelIPv6, "fd00::2");
  EXPECT_EQ(cfg.TunnelIPv6CIDR, "fd00::2/128");
  EXPECT_THAT(cfg.AllowedRoutes, ElementsAre("10.0.0.0/8"));
  EXPECT_EQ(cfg.AllowedServices.size(), 1u);
  EXPECT_EQ(cfg.DeniedServices.size(), 1u);
  EXPECT_DOUBLE_EQ(cfg.AgentLat, 52.5);
  EXPECT_DOUBLE_EQ(cfg.AgentLon, 13.4);
  EXPECT_EQ(cfg.RegisteredPublicKey, "AGENTPK=");
  EXPECT_EQ(cfg.OrgName, "Example Org");
  EXPECT_EQ(cfg.UserEmail, "user@example.com");
  EXPECT_TRUE(cfg.AdmissionDenied);

  ASSERT_NE(cfg.DevicePolicy, nullptr);
  DevicePolicy wantPolicy;
  wantPolicy.AutoConnect = "enforce_on";
  wantPolicy.KillSwitch = "enforce_off";
  wantPolicy.SessionTimeoutHours = 8;
  wantPolicy.TrustedNetworks = R"(["Office","10.0.0.0/8"])";
  wantPolicy.UninstallTokenHash = "ab12";
  EXPECT_EQ(*cfg.DevicePolicy, wantPolicy);

  ASSERT_NE(cfg.DNSConfig, nullptr);
  EXPECT_EQ(*cfg.DNSConfig, (DNSConfig{true, "corp.example", {DNSRecord{"git.corp.example", "10.1.2.3", "s1"}}}));
  ASSERT_NE(cfg.BlockPage, nullptr);
  EXPECT_EQ(*cfg.BlockPage, (BlockPageConfig{"Example", "Blocked", "Not allowed", "", "", true}));

  ASSERT_NE(cfg.WebProxy, nullptr);
  EXPECT_TRUE(cfg.WebProxy->Enabled);
  EXPECT_EQ(cfg.WebProxy->ProxyURL, "http://10.0.0.8:3128");
  EXPECT_EQ(cfg.WebProxy->TLSInspectionMode, "selective");
  EXPECT_EQ(cfg.WebProxy->TLSInspectionTrustState, "active");
  EXPECT_EQ(cfg.WebProxy->TLSInspectionCAGeneration, 3);
  EXPECT_THAT(cfg.WebProxy->TLSInspectionReadyGatewayIDs, ElementsAre("gw-1"));

  ASSERT_NE(cfg.Admission, nullptr);
  EXPECT_FALSE(cfg.Admission->Compliant);
  EXPECT_EQ(cfg.Admission->TrustScore, 40);
  EXPECT_EQ(cfg.Admission->Action, "block");
  EXPECT_EQ(cfg.Admission->PolicyEnabled, std::optional<bool>(false));
  EXPECT_THAT(cfg.Admission->Violations,
              ElementsAre(PostureViolation{"firewall", "Firewall off", "critical", "on", "off"}));

  ASSERT_EQ(cfg.ServiceRoutes.size(), 1u);
  EXPECT_EQ(cfg.ServiceRoutes[0],
            (SmartServiceRoute{"s1", "Git", "10.1.0.0/16", "tcp", std::nullopt,
                               {GatewayChoice{"gw-1", 1, "healthy", 12}, GatewayChoice{"gw-2", 2, "degraded", 80}}}));
}

TEST(ConfigAnswer, PeerAllowedIPsFallback) {
  struct Case {
    std::string name;
    std::string gatewayAllowedIPs;
    std::string answerRoutes;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"own list empty, answer routes given", "[]", R"(["10.0.0.0/8"])", {"10.0.0.0/8"}},
      {"own list absent, answer routes given", "null", R"(["10.0.0.0/8"])", {"10.0.0.0/8"}},
      {"both empty", "[]", "[]", {}},
      {"own list wins", R"(["192.168.0.0/16"])", R"(["10.0.0.0/8"])", {"192.168.0.0/16"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = R"({"gateways":[{"id":"g","allowed_ips":)" + c.gatewayAllowedIPs +
                       R"(}],"allowed_routes":)" + c.answerRoutes + "}";
    ConfigResponse cfg = must(decodeConfigAnswer(body));
    ASSERT_EQ(cfg.Peers.size(), 1u);
    EXPECT_EQ(cfg.Peers[0].AllowedIPs, c.want);
    EXPECT_EQ(cfg.Peers[0].Keepalive, 25);
  }
}

TEST(ConfigAnswer, ExitSection) {
  ConfigResponse none = must(decodeConfigAnswer(R"({"policy_version":"v1"})"));
  EXPECT_EQ(none.Exit, nullptr);

  ConfigResponse nullExit = must(decodeConfigAnswer(R"({"exit":null})"));
  EXPECT_EQ(nullExit.Exit, nullptr);

  ConfigResponse modeOnly = must(decodeConfigAnswer(R"({"exit":{"mode":"optional"}})"));
  ASSERT_NE(modeOnly.Exit, nullptr);
  EXPECT_EQ(modeOnly.Exit->Mode, "optional");
  EXPECT_THAT(modeOnly.Exit->Gateways, IsEmpty());

  // Each exit gateway has its own default-route list.
  ConfigResponse two = must(decodeConfigAnswer(R"({"exit":{"gateways":[{"id":"a"},{"id":"b"}]}})"));
  ASSERT_EQ(two.Exit->Gateways.size(), 2u);
  two.Exit->Gateways[0].AllowedIPs.push_back("x");
  EXPECT_THAT(two.Exit->Gateways[1].AllowedIPs, ElementsAre("0.0.0.0/0", "::/0"));
}

TEST(ConfigAnswer, NullAndAbsentKeysLeaveFieldsEmpty) {
  ConfigResponse cfg = must(decodeConfigAnswer(
      R"({"policy_version":null,"stun_servers":null,"gateways":null,"dns_resolver_policy":null,)"
      R"("device_policy":null,"web_proxy":null,"admission":null,"agent_lat":null,"admission_denied":null})"));
  EXPECT_EQ(cfg.PolicyVersion, "");
  EXPECT_THAT(cfg.STUNServers, IsEmpty());
  EXPECT_THAT(cfg.Peers, IsEmpty());
  EXPECT_EQ(cfg.DNSResolverPolicy, nullptr);
  EXPECT_EQ(cfg.DevicePolicy, nullptr);
  EXPECT_EQ(cfg.WebProxy, nullptr);
  EXPECT_EQ(cfg.Admission, nullptr);
  EXPECT_FALSE(cfg.AdmissionDenied);

  ConfigResponse empty = must(decodeConfigAnswer("{}"));
  EXPECT_THAT(empty.Peers, IsEmpty());
  EXPECT_EQ(empty.Exit, nullptr);
}

TEST(ConfigAnswer, KeysMatchAsGoMatchesThem) {
  // Go's decoder prefers the exact key and otherwise accepts one differing in case, for nested
  // records as for plain fields.
  ConfigResponse cfg = must(decodeConfigAnswer(
      R"({"Policy_Version":"v2","GATEWAYS":[{"Id":"g","Candidates":[{"IP":"192.0.2.1"}]}],)"
      R"("Exit":{"Mode":"require"},"Web_Proxy":{"Enabled":true}})"));
  EXPECT_EQ(cfg.PolicyVersion, "v2");
  ASSERT_EQ(cfg.Peers.size(), 1u);
  EXPECT_EQ(cfg.Peers[0].ID, "g");
  ASSERT_EQ(cfg.Peers[0].Candidates.size(), 1u);
  EXPECT_EQ(cfg.Peers[0].Candidates[0].IP, "192.0.2.1");
  ASSERT_NE(cfg.Exit, nullptr);
  EXPECT_EQ(cfg.Exit->Mode, "require");
  ASSERT_NE(cfg.WebProxy, nullptr);
  EXPECT_TRUE(cfg.WebProxy->Enabled);
}

TEST(ConfigAnswer, DecodingErrorsFailTheWholeAnswer) {
  struct Case {
    std::string name;
    std::string body;
    std::string wantInError;
  };
  const std::vector<Case> cases = {
      {"gateways not a list", R"({"gateways":"x"})", "cannot unmarshal string"},
      {"gateway not an object", R"({"gateways":[5]})", "cannot unmarshal number"},
      {"port as text", R"({"gateways":[{"candidates":[{"port":"51820"}]}]})", "port"},
      {"fractional port", R"({"gateways":[{"candidates":[{"port":1.5}]}]})", "port"},
      {"version as number", R"({"policy_version":5})", "policy_version"},
      {"latitude as text", R"({"agent_lat":"north"})", "agent_lat"},
      {"exit as list", R"({"exit":[]})", "cannot unmarshal array"},
      {"flag as text", R"({"admission_denied":"yes"})", "admission_denied"},
      {"service route port as text", R"({"allowed_services":[{"port":"443"}]})", "port"},
      {"invalid resolver policy", R"({"dns_resolver_policy":{"required":true}})", "invalid DNS resolver policy"},
      {"cut body", R"({"policy_version":"v1","gateways":[)", ""},
      {"trailing text", R"({} {})", ""},
      {"not an object", R"(["v1"])", "cannot unmarshal array"},
      {"empty body", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeConfigAnswer(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), HasSubstr(c.wantInError));
  }
  // The fixed error keeps its identity for callers that test for it.
  auto invalid = decodeConfigAnswer(R"({"dns_resolver_policy":{"addresses":[]}})");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(errors::is(invalid.error(), ErrInvalidDNSResolverPolicy));
}

TEST(DNSResolverPolicy, StrictDecoding) {
  auto addresses = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? ",\"10.0.0." : "\"10.0.0.") + std::to_string(i % 250) + "\"";
    return s + "]";
  };
  struct Case {
    std::string name;
    std::string body;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"required with empty pool", R"({"required":true,"addresses":[]})", true},
      {"not required with addresses", R"({"required":false,"addresses":["10.0.0.53","10.0.0.54"]})", true},
      {"unknown keys ignored", R"({"required":true,"addresses":[],"ttl":30})", true},
      {"512 addresses", R"({"required":true,"addresses":)" + addresses(512) + "}", true},
      {"513 addresses", R"({"required":true,"addresses":)" + addresses(513) + "}", false},
      {"required missing", R"({"addresses":[]})", false},
      {"addresses missing", R"({"required":true})", false},
      {"required null", R"({"required":null,"addresses":[]})", false},
      {"addresses null", R"({"required":true,"addresses":null})", false},
      {"empty object", "{}", false},
      {"null", "null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeDNSResolverPolicy(c.body);
    if (c.valid) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(errors::is(got.error(), ErrInvalidDNSResolverPolicy)) << got.error().message();
      EXPECT_EQ(got.error().message(), "invalid DNS resolver policy");
    }
  }
  EXPECT_EQ(must(decodeDNSResolverPolicy(R"({"required":false,"addresses":["10.0.0.53"]})")),
            (DNSResolverPolicy{false, {"10.0.0.53"}}));
  EXPECT_EQ(must(decodeDNSResolverPolicy(addresses(512).insert(0, R"({"required":true,"addresses":)") + "}"))
                .Addresses.size(),
            512u);
}

TEST(DNSResolverPolicy, JSONErrorsAreReturnedUnchanged) {
  for (std::string body : {R"({"required":"yes","addresses":[]})", R"({"required":true,"addresses":[1]})",
                           R"({"required":true,"addresses":[])", "[]"}) {
    SCOPED_TRACE(body);
    auto got = decodeDNSResolverPolicy(body);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(errors::is(got.error(), ErrInvalidDNSResolverPolicy)) << got.error().message();
  }
}

TEST(DNSResolverPolicy, EncodesBothKeys) {
  EXPECT_EQ(encodeRecord(DNSResolverPolicy{true, {}}), R"({"required":true,"addresses":[]})");
  EXPECT_EQ(encodeRecord(DNSResolverPolicy{false, {"10.0.0.53", "::1"}}),
            R"({"required":false,"addresses":["10.0.0.53","::1"]})");
}

TEST(ServiceRoute, AbsentPortDiffersFromPortZero) {
  const std::string noPort = R"({"policy_id":"p","service_id":"s","priority":1,"effect":"allow"})";
  const std::string portZero = R"({"policy_id":"p","service_id":"s","port":0,"priority":1,"effect":"allow"})";
  ServiceRoute every = must(decodeRecord<ServiceRoute>(noPort));
  ServiceRoute zero = must(decodeRecord<ServiceRoute>(portZero));
  EXPECT_EQ(every.Port, std::nullopt);
  EXPECT_EQ(zero.Port, std::optional<int64_t>(0));
  EXPECT_EQ(encodeRecord(every), noPort);
  EXPECT_EQ(encodeRecord(zero), portZero);
  EXPECT_EQ(must(decodeRecord<ServiceRoute>(R"({"port":null})")).Port, std::nullopt);
}

TEST(ConfigRequest, EncodesAsTheControlPlaneExpects) {
  ConfigRequest bare;
  bare.AgentID = "agent-1";
  EXPECT_EQ(encodeRecord(bare), R"({"agent_id":"agent-1"})");

  auto snap = std::make_shared<PostureSnapshot>();
  snap->Checks = {
      PostureCheck{"disk_encryption", false, true, "off", "Check did not complete in time", "check timed out",
                   "2026-01-02T03:04:05Z"},
      PostureCheck{"firewall", true, false, "", "", "", "2026-01-02T03:04:05Z"},
  };
  snap->TrustScore = 50;
  snap->CollectedAt = "2026-01-02T03:04:06Z";
  snap->Platform = "windows";
  snap->Arch = "amd64";
  snap->AgentVersion = "1.4.0";
  ConfigRequest full{"agent-1", "v7", snap};
  EXPECT_EQ(encodeRecord(full),
            R"({"agent_id":"agent-1","current_version":"v7","posture":{"checks":[)"
            R"({"type":"disk_encryption","passed":false,"timed_out":true,"value":"off",)"
            R"("details":"Check did not complete in time","error":"check timed out","checked_at":"2026-01-02T03:04:05Z"},)"
            R"({"type":"firewall","passed":true,"checked_at":"2026-01-02T03:04:05Z"}],)"
            R"("trust_score":50,"collected_at":"2026-01-02T03:04:06Z","platform":"windows","arch":"amd64",)"
            R"("agent_version":"1.4.0"}})");

  // A snapshot is written whole even when it holds nothing.
  ConfigRequest emptySnap{"a", "", std::make_shared<PostureSnapshot>()};
  EXPECT_EQ(encodeRecord(emptySnap),
            R"({"agent_id":"a","posture":{"checks":[],"trust_score":0,"collected_at":"","platform":"","arch":"",)"
            R"("agent_version":""}})");
}

TEST(ConfigResponse, EncodesWithOmitRulesAndReadsBack) {
  ConfigResponse cfg = must(decodeConfigAnswer(
      R"({"policy_version":"v1","gateways":[{"id":"g","public_key":"K=","endpoint":"192.0.2.1:51820",)"
      R"("region":"r"}],"exit":{"mode":"optional"}})"));
  const std::string want =
      R"({"policy_version":"v1","stun_servers":[],"peers":[{"id":"g","endpoint":"192.0.2.1:51820",)"
      R"("public_key":"K=","region":"r","allowed_ips":[],"keepalive":25}],)"
      R"("exit":{"mode":"optional","selection_mode":""}})";
  EXPECT_EQ(encodeRecord(cfg), want);

  ConfigResponse full = must(decodeConfigAnswer(kFullAnswer));
  const std::string encoded = encodeRecord(full);
  ConfigResponse back = must(decodeRecord<ConfigResponse>(encoded));
  EXPECT_EQ(encodeRecord(back), encoded);
  EXPECT_EQ(back.Peers, full.Peers);
  EXPECT_EQ(*back.Exit, *full.Exit);
  EXPECT_EQ(*back.WebProxy, *full.WebProxy);
  EXPECT_EQ(*back.Admission, *full.Admission);
  EXPECT_EQ(*back.DNSResolverPolicy, *full.DNSResolverPolicy);
}

TEST(ConfigResponse, KeyOrderOfAFullRecord) {
  ConfigResponse cfg;
  cfg.DNSResolverPolicy = std::make_shared<DNSResolverPolicy>(DNSResolverPolicy{true, {"10.0.0.53"}});
  cfg.PolicyVersion = "v2";
  cfg.STUNServers = {"stun:3478"};
  PeerConfig p;
  p.ID = "g";
  p.Name = "G";
  p.Endpoint = "e:1";
  p.PublicKey = "K=";
  p.Region = "r";
  p.Lat = 1.5;
  p.Lon = -2;
  p.TunnelAddress = "100.64.0.1";
  p.TunnelIPv6 = "fd00::1";
  p.AllowedIPs = {"10.0.0.0/8"};
  p.Keepalive = 25;
  p.Candidates = {Candidate{"192.0.2.2", 4500, "udp", ""}};
  p.AllowedServices = {route("p", "s", "", std::nullopt, 0, "allow")};
  p.DeniedServices = {route("q", "t", "10.9.0.0/16", 22, 3, "deny", "tcp", true)};
  p.ExitCapable = true;
  p.ExitEnabled = true;
  cfg.Peers = {p};
  cfg.DNS = "10.0.0.53";
  cfg.DNSFailureMode = "availability";
  cfg.TunnelCIDR = "100.64.0.2/32";
  cfg.TunnelIPv6 = "fd00::2";
  cfg.TunnelIPv6CIDR = "fd00::2/128";
  cfg.AllowedRoutes = {"10.0.0.0/8"};
  cfg.ServiceRoutes = {SmartServiceRoute{"s", "", "10.1.0.0/16", "", 443, {}}};
  cfg.Exit = std::make_shared<ExitConfig>();
  cfg.Exit->Mode = "require";
  cfg.Exit->SelectionMode = "auto";
  cfg.Exit->Priority = 1;
  cfg.DevicePolicy = std::make_shared<DevicePolicy>();
  cfg.DNSConfig = std::make_shared<DNSConfig>();
  cfg.BlockPage = std::make_shared<BlockPageConfig>(BlockPageConfig{"B", "T", "M", "https://l", "https://s", false});
  cfg.WebProxy = std::make_shared<WebProxyConfig>();
  cfg.WebProxy->TLSInspectionCA = "PEM";
  cfg.WebProxy->TLSInspectionPendingCAGeneration = 9;
  cfg.Admission = std::make_shared<PostureEvaluationResult>();
  cfg.AdmissionDenied = true;
  cfg.RegisteredPublicKey = "R=";
  cfg.AgentLat = 0.25;
  cfg.OrgName = "O";
  cfg.UserEmail = "u@o";
  EXPECT_EQ(
      encodeRecord(cfg),
      R"({"dns_resolver_policy":{"required":true,"addresses":["10.0.0.53"]},"policy_version":"v2",)"
      R"("stun_servers":["stun:3478"],"peers":[{"id":"g","name":"G","endpoint":"e:1","public_key":"K=",)"
      R"("region":"r","lat":1.5,"lon":-2,"tunnel_address":"100.64.0.1","tunnel_ipv6":"fd00::1",)"
      R"("allowed_ips":["10.0.0.0/8"],"keepalive":25,"candidates":[{"ip":"192.0.2.2","port":4500,"proto":"udp"}],)"
      R"("allowed_services":[{"policy_id":"p","service_id":"s","priority":0,"effect":"allow"}],)"
      R"("denied_services":[{"policy_id":"q","service_id":"t","cidr":"10.9.0.0/16","protocol":"tcp","port":22,)"
      R"("priority":3,"effect":"deny","bidirectional":true}],"exit_capable":true,"exit_enabled":true}],)"
      R"("dns":"10.0.0.53","dns_failure_mode":"availability","tunnel_cidr":"100.64.0.2/32",)"
      R"("tunnel_ipv6":"fd00::2","tunnel_ipv6_cidr":"fd00::2/128","allowed_routes":["10.0.0.0/8"],)"
      R"("service_routes":[{"service_id":"s","cidr":"10.1.0.0/16","port":443,"gateways":[]}],)"
      R"("exit":{"mode":"require","selection_mode":"auto","priority":1},)"
      R"("device_policy":{"auto_connect":"","launch_on_startup":"","kill_switch":"","disable_disconnect":"",)"
      R"("min_agent_version":"","session_timeout_hours":0,"tamper_protection":"","trusted_networks":"",)"
      R"("captive_portal_detection":"","dns_servers":"","log_level_override":"","uninstall_token_hash":""},)"
      R"("dns_config":{"enabled":false,"domain_suffix":"","records":[]},)"
      R"("block_page":{"brand_name":"B","title":"T","message":"M","logo_url":"https://l",)"
      R"("support_url":"https://s","show_correlation_id":false},)"
      R"("web_proxy":{"enabled":false,"proxy_url":"","pac_url":"","tls_inspection_ca":"PEM",)"
      R"("tls_inspection_pending_ca_generation":9},)"
      R"("admission":{"compliant":false,"trust_score":0,"action":""},"admission_denied":true,)"
      R"("registered_public_key":"R=","agent_lat":0.25,"org_name":"O","user_email":"u@o"})");
}

TEST(PostureEvaluationResult, PolicyEnabledAbsentDiffersFromFalse) {
  EXPECT_EQ(must(decodeRecord<PostureEvaluationResult>(R"({"compliant":true})")).PolicyEnabled, std::nullopt);
  EXPECT_EQ(must(decodeRecord<PostureEvaluationResult>(R"({"policy_enabled":false})")).PolicyEnabled,
            std::optional<bool>(false));
  PostureEvaluationResult r;
  r.PolicyEnabled = false;
  EXPECT_EQ(encodeRecord(r), R"({"compliant":false,"trust_score":0,"action":"","policy_enabled":false})");
}

}  // namespace
}  // namespace torvane::api
