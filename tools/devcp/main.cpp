// devcp: the development control plane as a program, for the demo and for trying the agent
// by hand. Prints the certificate pins at start, then serves until interrupted.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/files.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/text.hpp"
#include "tools/devcp/devcp.hpp"

using namespace torvane;

namespace {

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted = true; }

std::vector<std::string> commaList(const std::string& s) {
  std::vector<std::string> out;
  for (auto& part : text::split(s, ",")) {
    auto t = std::string(text::trimSpace(part));
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// "HOST:PORT" or "[V6]:PORT" into host and port; the port a number from 0 (any free port) to
// 65535, so a typing error never ends up listening somewhere unexpected.
Result<std::pair<std::string, int>> listenAddress(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return failf("--listen {}: want HOST:PORT", text::quote(text));
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view portText = std::string_view(text).substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    return failf("--listen {}: invalid port {} (want 0 to 65535)", text::quote(text), text::quote(portText));
  }
  return std::pair{host, port};
}

// Whether the host names only this machine: "localhost", ::1 or an address in 127.0.0.0/8.
bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  auto parts = text::split(host, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  return std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
    return !p.empty() && p.size() <= 3 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

// "id=gw-1,endpoint=127.0.0.1:51820,public_key=KEY,region=eu,allowed_ips=10.0.0.0/8+10.1.0.0/16"
Result<std::string> gatewayConfig(const std::string& spec) {
  nlohmann::ordered_json gw = nlohmann::ordered_json::object();
  std::vector<std::string> allowed;
  for (const auto& kv : commaList(spec)) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) return failf("gateway: {} is not key=value", text::quote(kv));
    std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "allowed_ips") {
      allowed = text::split(v, "+");
    } else if (k == "id" || k == "name" || k == "public_key" || k == "endpoint" || k == "region" ||
               k == "tunnel_address") {
      gw[k] = v;
    } else {
      return failf("gateway: unknown key {}", text::quote(k));
    }
  }
  for (const char* k : {"id", "public_key", "endpoint"}) {
    if (!gw.contains(k)) return failf("gateway: {} is required", k);
  }
  gw["allowed_ips"] = allowed;
  nlohmann::ordered_json answer = {{"policy_version", "v1"},
                                   {"stun_servers", nlohmann::ordered_json::array()},
                                   {"gateways", nlohmann::ordered_json::array({gw})},
                                   {"allowed_routes", allowed},
                                   {"allowed_services", nlohmann::ordered_json::array()},
                                   {"denied_services", nlohmann::ordered_json::array()},
                                   {"org_name", "Devcp Org"},
                                   {"user_email", "dev@devcp.test"}};
  return answer.dump();
}

// The configuration answer with its "dns_failure_mode" set; an empty answer is devcp's own
// default one.
Result<std::string> withDNSFailureMode(const std::string& configJSON, const std::string& mode) {
  auto answer = nlohmann::ordered_json::parse(configJSON.empty() ? devcp::defaultConfigJSON() : configJSON, nullptr,
                                              false);
  if (!answer.is_object()) return fail("the configuration answer is no JSON object");
  answer["dns_failure_mode"] = mode;
  return answer.dump();
}

// "name=eu-central,pop=pop-eu-1,endpoint=HOST:PORT,public_key=KEY,tunnel_prefix=10.201.0"
// with optional "allowed_ips=CIDR+CIDR" and "dns=IP+IP".
Result<devcp::FarwayRegion> farwayRegion(const std::string& spec) {
  devcp::FarwayRegion r;
  for (const auto& kv : commaList(spec)) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) return failf("farway region: {} is not key=value", text::quote(kv));
    std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "name") {
      r.name = v;
    } else if (k == "pop") {
      r.popID = v;
    } else if (k == "endpoint") {
      r.endpoint = v;
    } else if (k == "public_key") {
      r.serverPublicKey = v;
    } else if (k == "tunnel_prefix") {
      r.tunnelPrefix = v;
    } else if (k == "allowed_ips") {
      r.allowedIPs = text::split(v, "+");
    } else if (k == "dns") {
      r.dns = text::split(v, "+");
    } else {
      return failf("farway region: unknown key {}", text::quote(k));
    }
  }
  for (const auto& [k, v] : {std::pair{"name", &r.name}, std::pair{"pop", &r.popID}, std::pair{"endpoint", &r.endpoint},
                             std::pair{"public_key", &r.serverPublicKey}, std::pair{"tunnel_prefix", &r.tunnelPrefix}}) {
    if (v->empty()) return failf("farway region: {} is required", k);
  }
  if (text::split(r.tunnelPrefix, ".").size() != 3) {
    return failf("farway region: tunnel_prefix {}: want three octets, e.g. 10.201.0", text::quote(r.tunnelPrefix));
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet fs("devcp");
  std::string listen, certDir, dnsNames, configFile, gateway, enrollToken, oidcToken, failBody, forbid, upgradeMin,
      eventsMode, onRegister, dnsFailureMode;
  int64_t failStatus = 0, configPostStatus = 0, oversize = 0;
  bool upgradeNoVersion = false, malformed = false, noAutoApprove = false;
  Duration slow{0};
  fs.stringVar(&listen, "listen", "127.0.0.1:8443",
               "HOST:PORT to listen on (port 0: any free port); anything beyond loopback is warned about");
  fs.stringVar(&certDir, "cert-dir", "", "folder to load the certificate chain from, or to save a new one to");
  fs.stringVar(&dnsNames, "dns-name", "localhost", "host names of the leaf certificate, comma-separated");
  fs.stringVar(&configFile, "config", "", "JSON file with the configuration answer");
  fs.stringVar(&gateway, "gateway", "",
               "one gateway: id=..,endpoint=HOST:PORT,public_key=..[,name=..,region=..,allowed_ips=CIDR+CIDR]");
  fs.stringVar(&enrollToken, "enroll-token", "devcp-enroll", "enrolment token accepted by /v1/agent/auth/token");
  fs.stringVar(&oidcToken, "oidc-token", "devcp-oidc", "OIDC token accepted by /v1/agent/auth/oidc");
  fs.intVar(&failStatus, "fail-status", 0, "answer every agent request with this status (401, 500, 502, ...)");
  fs.stringVar(&failBody, "fail-body", "", "body of --fail-status answers (default: an HTML page for 5xx)");
  fs.stringVar(&forbid, "forbid", "", "answer every agent request 403 with this error text");
  fs.intVar(&configPostStatus, "config-post-status", 0, "answer POST /v1/agent/config with 404 or 405");
  fs.stringVar(&upgradeMin, "upgrade-min-version", "", "answer registration and heartbeats 426 with this minimum version");
  fs.boolVar(&upgradeNoVersion, "upgrade-no-version", false, "answer registration and heartbeats 426 without a version");
  fs.durationVar(&slow, "slow", Duration{0}, "delay every agent answer by this long");
  Duration keepAlive = devcp::Options{}.idleKeepAlive;
  fs.durationVar(&keepAlive, "keep-alive", keepAlive,
                 "how long an idle connection stays open for the next request (whole seconds)");
  fs.intVar(&oversize, "oversize", 0, "pad the configuration answer to this many bytes");
  fs.boolVar(&malformed, "malformed", false, "answer configuration and heartbeats with malformed JSON");
  fs.stringVar(&eventsMode, "events", "normal", "events stream: normal, silent or close");
  fs.stringVar(&dnsFailureMode, "dns-failure-mode", "",
               "the configuration's dns_failure_mode (strict or availability), set over the --config or "
               "--gateway answer");
  fs.boolVar(&noAutoApprove, "no-auto-approve", false, "device sign-ins wait for GET /device?code=CODE");
  std::vector<devcp::FarwayRegion> farwayRegions;
  bool farwayOptIn = false;
  Duration farwayTTL = std::chrono::hours(24);
  std::string desiredRegion;
  fs.funcVar("farway-region",
             "a Farway region (repeat for more; the first is the nearest): name=..,pop=..,endpoint=HOST:PORT,"
             "public_key=..,tunnel_prefix=A.B.C[,allowed_ips=CIDR+CIDR,dns=IP+IP]",
             [&](const std::string& v) -> Status {
               auto r = farwayRegion(v);
               if (!r) return fail(r.error());
               farwayRegions.push_back(std::move(*r));
               return ok();
             });
  fs.boolVar(&farwayOptIn, "farway-opt-in", false,
             "the configuration's exit policy opts the device in to Farway over every region's PoP");
  fs.durationVar(&farwayTTL, "farway-ttl", std::chrono::hours(24), "how long issued Farway credentials last");
  fs.stringVar(&desiredRegion, "desired-region", "",
               "the Farway region the routing rule asks for (default: the first --farway-region)");
  fs.stringVar(&onRegister, "on-register", "",
               "program run on each registration with the arguments after --, in which {public_key}, "
               "{tunnel_ip}, {tunnel_cidr}, {tunnel_ipv6} and {agent_id} are replaced (no shell)");
  fs.usage = [&] {
    fs.output() << "Usage: devcp [flags] [-- ARGS of --on-register]\n\nThe development control plane: an HTTPS server answering the agent's\n"
                   "/v1/agent/ interface on the one address given by --listen, by default 127.0.0.1:8443\n"
                   "(loopback only). It accepts well-known development tokens, so keep it off shared\n"
                   "networks. A port already in use is refused. Prints its certificate pins at start.\n\n";
    fs.printDefaults();
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = fs.parse(args); !st) return errors::is(st.error(), flags::ErrHelp) ? 0 : 2;

  devcp::Options opts;
  if (!onRegister.empty()) {
    if (auto st = devcp::checkRegisterArgs(fs.args()); !st) {
      std::cerr << "devcp: --on-register: " << st.error().message() << "\n";
      return 2;
    }
    opts.onRegister = devcp::commandHook(onRegister, fs.args());
  } else if (!fs.args().empty()) {
    std::cerr << "devcp: arguments without --on-register\n";
    return 2;
  }
  auto where = listenAddress(listen);
  if (!where) {
    std::cerr << "devcp: " << where.error().message() << "\n";
    return 2;
  }
  std::tie(opts.host, opts.port) = *where;
  if (!isLoopbackHost(opts.host)) {
    std::cerr << "devcp: warning: listening on " << opts.host
              << ", beyond loopback: whoever reaches it can sign in with the development tokens\n";
  }
  opts.certDir = certDir;
  if (keepAlive < std::chrono::seconds(1)) {
    std::cerr << "devcp: --keep-alive must be at least 1s\n";
    return 2;
  }
  opts.idleKeepAlive = keepAlive;
  opts.dnsNames = commaList(dnsNames);
  opts.enrollmentTokens = {enrollToken};
  opts.oidcTokens = {oidcToken};
  opts.autoApproveDevice = !noAutoApprove;
  if (farwayOptIn && farwayRegions.empty()) {
    std::cerr << "devcp: --farway-opt-in needs at least one --farway-region\n";
    return 2;
  }
  opts.farwayRegions = farwayRegions;
  opts.farwayOptIn = farwayOptIn;
  opts.farwayCredentialTTL = farwayTTL;
  if (!desiredRegion.empty()) {
    opts.desiredRegion = desiredRegion;
  } else if (!farwayRegions.empty()) {
    opts.desiredRegion = farwayRegions.front().name;
  }
  if (!configFile.empty()) {
    auto data = files::readFile(configFile, 64 << 20);
    if (!data) {
      std::cerr << "devcp: " << data.error().message() << "\n";
      return 1;
    }
    opts.configJSON = *data;
  } else if (!gateway.empty()) {
    auto cfg = gatewayConfig(gateway);
    if (!cfg) {
      std::cerr << "devcp: " << cfg.error().message() << "\n";
      return 2;
    }
    opts.configJSON = *cfg;
  }
  if (!dnsFailureMode.empty()) {
    auto cfg = withDNSFailureMode(opts.configJSON, dnsFailureMode);
    if (!cfg) {
      std::cerr << "devcp: --dns-failure-mode: " << cfg.error().message() << "\n";
      return 2;
    }
    opts.configJSON = *cfg;
  }

  auto srv = devcp::Server::Start(opts);
  if (!srv) {
    std::cerr << srv.error().message() << "\n";
    return 1;
  }
  devcp::Server& s = **srv;
  if (eventsMode == "silent") s.setEventsMode(devcp::EventsMode::silent);
  if (eventsMode == "close") s.setEventsMode(devcp::EventsMode::close);
  if (malformed) {
    s.setOverride("*", "/v1/agent/config", {200, "{\"policy_version\": \"v1\", \"gateways\": [", "application/json"});
    s.setOverride("POST", "/v1/agent/heartbeat", {200, "{not json", "application/json"});
  }
  if (oversize > 0) s.setConfigJSON(devcp::paddedJSON(opts.configJSON.empty() ? R"({"policy_version":"v1"})" : opts.configJSON,
                                                      static_cast<size_t>(oversize)));
  if (configPostStatus != 0) s.setOverride("POST", "/v1/agent/config", {static_cast<int>(configPostStatus), "", "text/plain"});
  if (!upgradeMin.empty() || upgradeNoVersion) {
    std::string body = upgradeNoVersion ? "agent version too old"
                                        : nlohmann::ordered_json{{"min_version", upgradeMin},
                                                                 {"download_url", s.url() + "/download"},
                                                                 {"message", "please upgrade"}}
                                              .dump();
    for (const char* p : {"/v1/agent/register", "/v1/agent/heartbeat"}) {
      s.setOverride("POST", p, {426, body, upgradeNoVersion ? "text/plain" : "application/json"});
    }
  }
  if (!forbid.empty()) s.setOverride("*", "*", {403, nlohmann::ordered_json{{"error", forbid}}.dump(), "application/json"});
  if (failStatus != 0) {
    std::string body = failBody;
    std::string type = "text/plain";
    if (body.empty() && failStatus >= 500) {
      body = devcp::htmlErrorPage(static_cast<int>(failStatus));
      type = "text/html";
    } else if (body.empty()) {
      body = nlohmann::ordered_json{{"error", "devcp switch"}}.dump();
      type = "application/json";
    }
    s.setOverride("*", "*", {static_cast<int>(failStatus), body, type});
  }
  if (slow > Duration::zero()) s.setDelay(slow);

  const auto& c = s.chain();
  std::cout << "devcp listening on " << s.url() << "\n"
            << "root pin:         " << c.rootPin << "\n"
            << "intermediate pin: " << c.intermediatePin << "\n"
            << "leaf pin:         " << c.leafPin << "\n";
  if (!certDir.empty()) std::cout << "chain in " << certDir << " (root.pem is the CA to trust)\n";
  std::cout.flush();

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  while (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.Stop();
  return 0;
}
