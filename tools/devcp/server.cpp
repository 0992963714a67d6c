// devcp's HTTPS server. Every answer is JSON written here key by key from the interface's
// tables, never produced by the agent's own record types, so a mismatch between the two
// shows in the tests.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "tools/devcp/devcp.hpp"

namespace torvane::devcp {
namespace {

using OJson = nlohmann::ordered_json;

std::string randomToken(std::string_view prefix) {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  return std::string(prefix) + text::hexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// A WireGuard key pair (private, public) in standard base64, as a control plane issuing
// egress credentials makes one.
std::optional<std::pair<std::string, std::string>> wgKeyPair() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  bool made = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!made) return std::nullopt;
  uint8_t priv[32], pub[32];
  size_t privLen = sizeof priv, pubLen = sizeof pub;
  made = EVP_PKEY_get_raw_private_key(key, priv, &privLen) == 1 && EVP_PKEY_get_raw_public_key(key, pub, &pubLen) == 1 &&
         privLen == 32 && pubLen == 32;
  EVP_PKEY_free(key);
  if (!made) return std::nullopt;
  return std::make_pair(text::base64Encode(std::span<const uint8_t>(priv, 32)),
                        text::base64Encode(std::span<const uint8_t>(pub, 32)));
}

std::string rfc3339In(std::chrono::seconds d) { return text::formatRFC3339(std::chrono::system_clock::now() + d); }

std::string defaultConfig() {
  // A small demo organisation: one gateway on loopback reaching one private range.
  return R"({"policy_version":"v1","stun_servers":["127.0.0.1:3478"],)"
         R"("gateways":[{"id":"gw-1","name":"Demo Gateway","public_key":"Y2xpZW50LWtleS1wbGFjZWhvbGRlci0zMi1ieXRlcyE=",)"
         R"("endpoint":"127.0.0.1:51820","region":"eu-central","lat":50.11,"lon":8.68,"tunnel_address":"100.64.0.1",)"
         R"("tunnel_ipv6":"","candidates":[],"exit_capable":false,"exit_enabled":false,"allowed_ips":["10.10.0.0/16"],)"
         R"("services":[]}],"allowed_routes":["10.10.0.0/16"],"allowed_services":[],"denied_services":[],)"
         R"("tunnel_ipv6":"","tunnel_ipv6_cidr":"","agent_lat":0,"agent_lon":0,)"
         R"("org_name":"Devcp Org","user_email":"dev@devcp.test"})";
}

// An SSE comment: clients skip it, and any byte keeps their idle guard from firing.
constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

struct EventStream {
  std::deque<std::string> queue;
  bool closing = false;
  bool silent = false;
};

struct Agent {
  std::string id;
  std::string hostname;
  std::string publicKey;
  int number = 0;
  bool revoked = false;
};

struct Device {
  std::string code;
  std::string token;
  bool approved = false;
};

// Shuts down this process's accepted TCP connections on the given local port (the server's
// listening socket is closed by then, so only connections it accepted remain on that port).
void shutDownIfAcceptedOn(socket_t fd, int port) {
  sockaddr_storage local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return;
  int localPort = -1;
  if (local.ss_family == AF_INET) localPort = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  if (local.ss_family == AF_INET6) localPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
  if (localPort != port) return;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) return;
#ifdef _WIN32
  ::shutdown(fd, SD_BOTH);
#else
  ::shutdown(fd, SHUT_RDWR);
#endif
}

void shutDownAcceptedConnections(int port) {
#ifdef _WIN32
  // Windows lists no process's sockets; its handle values are small multiples of four, so
  // the low range holds every socket a test's server has open. Other values fail getsockname.
  constexpr uintptr_t kHandleRange = 1 << 16;
  for (uintptr_t h = 4; h < kHandleRange; h += 4) shutDownIfAcceptedOn(static_cast<socket_t>(h), port);
#else
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    shutDownIfAcceptedOn(std::atoi(name.c_str()), port);
  }
#endif
}

}  // namespace

struct Server::Impl {
  Options opts;
  CertChain chain;
  std::unique_ptr<httplib::SSLServer> svr;
  std::thread listener;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, Agent> agents;
  std::map<std::string, std::string> accessTokens;   // token -> agent id ("" before registration)
  std::map<std::string, std::string> refreshTokens;  // token -> agent id
  std::vector<Device> devices;
  int nextAgent = 1;
  struct Rule {
    std::string method, path;
    Reply reply;
  };
  std::vector<Rule> overrides;
  std::string configJSON;
  RegisterHook onRegister;
  Duration delay{0};
  std::vector<std::string> commands;
  PostureVerdict posture;
  EventsMode eventsMode = EventsMode::normal;
  std::vector<std::shared_ptr<EventStream>> streams;
  size_t eventConns = 0;
  std::vector<SeenRequest> seen;
  bool farwayOptIn = false;
  DesiredRegion desired;
  FarwayPeerHook onFarwayPeer;
  std::map<std::string, FarwayPeerChange> farwayPeers;  // agent id -> its egress peer
  std::map<std::string, int> farwayNextHost;            // region -> next host number

  // ---- helpers, called with mu held where named Locked ----
  std::string newAgentLocked() {
    Agent a;
    a.number = nextAgent++;
    a.id = fmt::format("agent-{:04d}", a.number);
    agents[a.id] = a;
    return a.id;
  }

  std::string issueTokenLocked(const std::string& agentID) {
    std::string t = randomToken("at-");
    accessTokens[t] = agentID;
    return t;
  }

  void record(const httplib::Request& req, int status) {
    SeenRequest s;
    s.status = status;
    s.at = systemClock().now();
    s.method = req.method;
    s.path = req.path;
    for (const auto& [k, v] : req.params) s.query[k] = v;
    for (const auto& [k, v] : req.headers) s.headers[text::toLower(k)] = v;
    s.body = req.body;
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
  }

  std::optional<Reply> overrideFor(const std::string& method, const std::string& path) {
    std::lock_guard lk(mu);
    for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
      if ((it->method == "*" || it->method == method) && (it->path == "*" || it->path == path)) {
        if (it->reply.after > 0) {
          --it->reply.after;
          return std::nullopt;
        }
        Reply r = it->reply;
        if (it->reply.times > 0 && --it->reply.times == 0) overrides.erase(std::next(it).base());
        return r;
      }
    }
    return std::nullopt;
  }

  void sleepInterruptibly(Duration d) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [&] { return stopping; });
  }

  static void json(httplib::Response& res, int status, const OJson& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  static std::string bearer(const httplib::Request& req) {
    std::string h = req.get_header_value("Authorization");
    if (h.rfind("Bearer ", 0) != 0) return {};
    return h.substr(7);
  }

  // The agent a request's token belongs to; nullopt (and a 401 written) when the token is
  // missing or unknown.
  std::optional<std::string> authenticate(const httplib::Request& req, httplib::Response& res) {
    std::string token = bearer(req);
    std::lock_guard lk(mu);
    auto it = accessTokens.find(token);
    if (token.empty() || it == accessTokens.end()) {
      json(res, 401, OJson{{"error", "unauthorized"}});
      return std::nullopt;
    }
    return it->second;
  }

  static OJson parseBody(const std::string& body) {
    auto j = OJson::parse(body, nullptr, false);
    return j.is_object() ? j : OJson::object();
  }

  static std::string str(const OJson& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  // A request is listed only once its answer is decided: a test that sees it may change
  // devcp's state (approve a device, revoke an agent) knowing the change cannot reach the
  // answer to that request.
  void handle(const httplib::Request& req, httplib::Response& res) {
    answer(req, res);
    record(req, res.status);
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    Duration wait;
    {
      std::lock_guard lk(mu);
      wait = delay;
    }
    if (wait > Duration::zero()) sleepInterruptibly(wait);
    if (auto r = overrideFor(req.method, req.path)) {
      if (r->delay > Duration::zero()) sleepInterruptibly(r->delay);
      res.status = r->status;
      res.set_content(r->body, r->contentType);
      return;
    }
    const std::string& p = req.path;
    if (p == "/device" && req.method == "GET") return approvePage(req, res);
    if (p == "/devcp/events" && req.method == "POST") {
      pushAll(req.body);
      return json(res, 200, OJson::object());
    }
    if (p == "/devcp/events/close" && req.method == "POST") {
      closeAll();
      return json(res, 200, OJson::object());
    }
    if (p == "/devcp/posture" && req.method == "POST") {
      auto verdict = parsePostureVerdict(req.body);
      if (!verdict) return json(res, 400, OJson{{"error", verdict.error().message()}});
      std::lock_guard lk(mu);
      posture = std::move(*verdict);
      return json(res, 200, OJson::object());
    }
    if (p == "/v1/agent/auth/device" && req.method == "POST") return deviceInit(req, res);
    if (p == "/v1/agent/auth/device/poll" && req.method == "POST") return devicePoll(req, res);
    if (p == "/v1/agent/auth/refresh" && req.method == "POST") return refresh(req, res);
    if (p == "/v1/agent/auth/token" && req.method == "POST") return tokenExchange(req, res, "token", opts.enrollmentTokens);
    if (p == "/v1/agent/auth/oidc" && req.method == "POST") return tokenExchange(req, res, "token", opts.oidcTokens);
    if (p == "/v1/agent/auth/entra" && req.method == "POST") return entra(req, res);

    auto agent = authenticate(req, res);
    if (!agent) return;
    if (p == "/v1/agent/register" && req.method == "POST") return registerAgent(req, res, *agent);
    if (p == "/v1/agent/config" && (req.method == "GET" || req.method == "POST")) return config(req, res, *agent);
    if (p == "/v1/agent/identity" && req.method == "GET") return identity(res, *agent);
    if (p == "/v1/agent/heartbeat" && req.method == "POST") return heartbeat(res, *agent);
    if (p == "/v1/agent/kelvo-farway/desired-region" && req.method == "GET") return desiredRegion(req, res);
    if (p == "/v1/agent/kelvo-farway/credentials" && req.method == "POST") return farwayIssue(req, res, *agent, false);
    if (p == "/v1/agent/kelvo-farway/credentials/region-switch" && req.method == "POST") {
      return farwayIssue(req, res, *agent, true);
    }
    if (p == "/v1/agent/kelvo-farway/revoke" && req.method == "POST") return farwayRevoke(req, res, *agent);
    if (p == "/v1/agent/deregister" && req.method == "POST") return deregister(res, *agent);
    if (p == "/v1/agent/dns-resolvers" && req.method == "GET") {
      return json(res, 200, OJson{{"required", false}, {"addresses", OJson::array()}});
    }
    if (p == "/v1/agent/events" && req.method == "GET") return events(res);
    json(res, 404, OJson{{"error", "not found"}});
  }

  void approvePage(const httplib::Request& req, httplib::Response& res) {
    std::string code = req.has_param("code") ? req.get_param_value("code") : "";
    bool approved = false;
    {
      std::lock_guard lk(mu);
      for (auto& d : devices) {
        if (d.code == code) approved = d.approved = true;
      }
    }
    res.status = approved ? 200 : 404;
    res.set_content(approved ? "<html><body><h1>Device approved</h1></body></html>"
                             : "<html><body><h1>Unknown device code</h1></body></html>",
                    "text/html");
  }

  void deviceInit(const httplib::Request&, httplib::Response& res) {
    Device d;
    d.code = text::toUpper(randomToken("").substr(0, 8));
    d.token = randomToken("dt-");
    {
      std::lock_guard lk(mu);
      devices.push_back(d);
    }
    json(res, 200,
         OJson{{"device_code", d.code},
               {"device_token", d.token},
               // The page itself: the tool that shows it to the user adds the code.
               {"user_code_url", urlOf() + "/device"},
               {"expires_in", 600},
               {"poll_interval_sec", opts.devicePollIntervalSec}});
  }

  std::string urlOf() const {
    std::string h = opts.host.find(':') != std::string::npos ? "[" + opts.host + "]" : opts.host;
    return fmt::format("https://{}:{}", h, port);
  }

  OJson grantLocked(const std::string& agentID) {
    std::string access = issueTokenLocked(agentID);
    std::string refreshToken = randomToken("rt-");
    refreshTokens[refreshToken] = agentID;
    return OJson{{"status", "authorized"},           {"tenant_id", opts.tenantID},
                 {"agent_id", agentID},              {"auth_token", access},
                 {"refresh_token", refreshToken},    {"expires_at", rfc3339In(std::chrono::hours(1))}};
  }

  void devicePoll(const httplib::Request& req, httplib::Response& res) {
    std::string token = str(parseBody(req.body), "device_token");
    std::lock_guard lk(mu);
    auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.token == token; });
    if (it == devices.end()) return json(res, 400, OJson{{"error", "invalid device token"}});
    if (opts.autoApproveDevice) it->approved = true;
    if (!it->approved) return json(res, 200, OJson{{"status", "pending"}});
    devices.erase(it);
    json(res, 200, grantLocked(newAgentLocked()));
  }

  void refresh(const httplib::Request& req, httplib::Response& res) {
    std::string token = str(parseBody(req.body), "refresh_token");
    std::lock_guard lk(mu);
    auto it = refreshTokens.find(token);
    if (token.empty() || it == refreshTokens.end()) return json(res, 401, OJson{{"error", "invalid_grant"}});
    std::string agentID = it->second;
    refreshTokens.erase(it);
    json(res, 200, grantLocked(agentID));
  }

  void tokenExchange(const httplib::Request& req, httplib::Response& res, const char* key,
                     const std::vector<std::string>& valid) {
    std::string token = str(parseBody(req.body), key);
    if (token.empty() || std::find(valid.begin(), valid.end(), token) == valid.end()) {
      return json(res, 401, OJson{{"error", "invalid or expired token"}});
    }
    std::lock_guard lk(mu);
    std::string agentID = newAgentLocked();
    json(res, 200,
         OJson{{"status", "ok"},
               {"agent_id", agentID},
               {"tenant_id", opts.tenantID},
               {"auth_token", issueTokenLocked(agentID)},
               {"expires_at", rfc3339In(std::chrono::hours(24))},
               {"ephemeral", false}});
  }

  void entra(const httplib::Request& req, httplib::Response& res) {
    std::string token = str(parseBody(req.body), "entra_token");
    const auto& valid = opts.entraTokens;
    if (token.empty() || std::find(valid.begin(), valid.end(), token) == valid.end()) {
      return json(res, 401, OJson{{"error", "entra token rejected"}});
    }
    std::lock_guard lk(mu);
    std::string agentID = newAgentLocked();
    json(res, 200, OJson{{"agent_id", agentID}, {"tenant_id", opts.tenantID}, {"auth_token", issueTokenLocked(agentID)}});
  }

  static OJson addressesOf(const Agent& a) {
    return OJson{{"tunnel_cidr", fmt::format("100.64.{}.{}/32", a.number / 250, 2 + a.number % 250)},
                 {"tunnel_ipv6", fmt::format("fd7a:115c:a1e0::{:x}", a.number + 1)},
                 {"tunnel_ipv6_cidr", fmt::format("fd7a:115c:a1e0::{:x}/128", a.number + 1)}};
  }

  void registerAgent(const httplib::Request& req, httplib::Response& res, std::string agentID) {
    OJson body = parseBody(req.body);
    OJson out;
    Registration reg;
    RegisterHook hook;
    {
      std::lock_guard lk(mu);
      std::string asked = str(body, "agent_id");
      if (agentID.empty() || !agents.count(agentID)) agentID = !asked.empty() && agents.count(asked) ? asked : newAgentLocked();
      Agent& a = agents[agentID];
      a.hostname = str(body, "hostname");
      a.publicKey = str(body, "public_wg_key");
      accessTokens[bearer(req)] = agentID;
      out = OJson{{"agent_id", a.id}, {"tenant_id", opts.tenantID}, {"config_version", "v1"}};
      const OJson addrs = addressesOf(a);
      for (auto it = addrs.begin(); it != addrs.end(); ++it) out[it.key()] = it.value();
      hook = onRegister;
      reg.agentID = a.id;
      reg.publicKey = a.publicKey;
      reg.tunnelCIDR = addrs["tunnel_cidr"].get<std::string>();
      reg.tunnelIP = reg.tunnelCIDR.substr(0, reg.tunnelCIDR.find('/'));
      reg.tunnelIPv6 = addrs["tunnel_ipv6"].get<std::string>();
    }
    // The gateways learn the agent before it hears back, so its first handshake is answered.
    if (hook) {
      if (auto st = hook(reg); !st) {
        std::fprintf(stderr, "devcp: registration of %s: gateway update failed: %s\n", reg.agentID.c_str(),
                     st.error().message().c_str());
        return json(res, 502, OJson{{"error", "gateway update failed"}});
      }
    }
    json(res, 200, out);
  }

  void config(const httplib::Request& req, httplib::Response& res, const std::string& agentID) {
    std::string current = req.method == "POST" ? str(parseBody(req.body), "current_version")
                                               : (req.has_param("current_version") ? req.get_param_value("current_version") : "");
    std::lock_guard lk(mu);
    OJson answer = OJson::parse(configJSON.empty() ? defaultConfig() : configJSON, nullptr, false);
    if (!answer.is_object()) {
      // A configuration given raw that is no object is served as it is (malformed on purpose).
      res.status = 200;
      res.set_content(configJSON, "application/json");
      return;
    }
    applyFarwayPolicyLocked(answer);
    if (!current.empty() && str(answer, "policy_version") == current) {
      res.status = 304;
      return;
    }
    auto it = agents.find(agentID);
    if (!answer.contains("tunnel_cidr") && it != agents.end()) answer["tunnel_cidr"] = addressesOf(it->second)["tunnel_cidr"];
    if (it != agents.end() && !it->second.publicKey.empty() && !answer.contains("registered_public_key")) {
      answer["registered_public_key"] = it->second.publicKey;
    }
    json(res, 200, answer);
  }

  void identity(httplib::Response& res, const std::string& agentID) {
    std::lock_guard lk(mu);
    auto it = agents.find(agentID);
    if (it == agents.end()) return json(res, 404, OJson{{"error", "agent not registered"}});
    json(res, 200, addressesOf(it->second));
  }

  void heartbeat(httplib::Response& res, const std::string& agentID) {
    std::lock_guard lk(mu);
    auto it = agents.find(agentID);
    OJson out = OJson::object();
    OJson cmds = OJson::array();
    for (const auto& c : commands) {
      auto j = OJson::parse(c, nullptr, false);
      if (!j.is_discarded()) cmds.push_back(j);
    }
    commands.clear();
    if (!cmds.empty()) out["commands"] = cmds;
    if (it != agents.end() && it->second.revoked) out["revoked"] = true;
    out["posture_compliant"] = posture.compliant;
    if (!posture.violations.empty()) {
      OJson vs = OJson::array();
      for (const auto& v : posture.violations) {
        vs.push_back(OJson{{"check_type", v.checkType}, {"message", v.message}, {"severity", v.severity},
                           {"actual", v.actual}});
      }
      out["posture_violations"] = vs;
    }
    if (!posture.action.empty()) out["posture_action"] = posture.action;
    if (posture.policyEnabled) out["posture_policy_enabled"] = *posture.policyEnabled;
    json(res, 200, out);
  }

  void desiredRegion(const httplib::Request& req, httplib::Response& res) {
    std::string current = req.has_param("current") ? req.get_param_value("current") : "";
    DesiredRegion d;
    {
      std::lock_guard lk(mu);
      d = desired;
    }
    json(res, 200,
         OJson{{"region", d.region},
               {"current", current},
               {"changed", current != d.region},
               {"rule_id", d.ruleID},
               {"selection_mode", d.selectionMode},
               {"degraded", d.degraded}});
  }

  // ---- Farway egress ----

  const FarwayRegion* farwayRegionLocked(const std::string& name) const {
    for (const auto& r : opts.farwayRegions) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }

  // Issues credentials in the region asked for (a hint falls back to the first region, the
  // "nearest"; a switch to an unknown region is refused), replacing the agent's previous
  // egress peer. The gateway learns the new peer, and forgets the old one, before the agent
  // hears back.
  void farwayIssue(const httplib::Request& req, httplib::Response& res, const std::string& agentID, bool isSwitch) {
    const OJson body = parseBody(req.body);
    if (!body.contains("posture") || !body["posture"].is_object()) {
      return json(res, 400, OJson{{"error", "posture report required"}});
    }
    const std::string asked = str(body, isSwitch ? "new_region" : "region_hint");
    auto keys = wgKeyPair();
    if (!keys) return json(res, 500, OJson{{"error", "key generation failed"}});
    FarwayPeerChange added;
    std::optional<FarwayPeerChange> removed;
    FarwayPeerHook hook;
    FarwayRegion region;
    Duration ttl;
    {
      std::lock_guard lk(mu);
      ttl = opts.farwayCredentialTTL;
      const FarwayRegion* r = farwayRegionLocked(asked);
      if (r == nullptr && !isSwitch && !opts.farwayRegions.empty()) r = &opts.farwayRegions.front();
      if (r == nullptr) return json(res, 503, OJson{{"error", "no eligible pop in region"}});
      region = *r;
      const int host = farwayNextHost.emplace(region.name, 2).first->second++;
      added.added = true;
      added.region = region.name;
      added.popID = region.popID;
      added.agentID = agentID;
      added.peerID = fmt::format("fw-{}-{}", region.name, host);
      added.publicKey = keys->second;
      added.tunnelIP = fmt::format("{}.{}", region.tunnelPrefix, host);
      added.tunnelCIDR = added.tunnelIP + "/32";
      if (auto it = farwayPeers.find(agentID); it != farwayPeers.end()) {
        removed = it->second;
        removed->added = false;
      }
      farwayPeers[agentID] = added;
      hook = onFarwayPeer;
    }
    if (hook) {
      if (removed) {
        if (auto st = hook(*removed); !st) {
          std::fprintf(stderr, "devcp: farway peer %s: gateway removal failed: %s\n", removed->peerID.c_str(),
                       st.error().message().c_str());
        }
      }
      if (auto st = hook(added); !st) {
        std::fprintf(stderr, "devcp: farway peer %s: gateway update failed: %s\n", added.peerID.c_str(),
                     st.error().message().c_str());
        std::lock_guard lk(mu);
        farwayPeers.erase(agentID);
        return json(res, 502, OJson{{"error", "gateway update failed"}});
      }
    }
    OJson out{{"peer_id", added.peerID},
              {"wg_private_key", keys->first},
              {"wg_server_pubkey", region.serverPublicKey},
              {"hmac_key_hex", randomToken("").substr(0, 32)},
              {"endpoint_host_port", region.endpoint},
              {"pop_id", region.popID},
              {"pop_region", region.name},
              {"shard_idx", 0},
              {"tunnel_address", added.tunnelCIDR},
              {"allowed_ips", region.allowedIPs},
              {"expires_at", rfc3339In(std::chrono::duration_cast<std::chrono::seconds>(ttl))},
              {"client_nonce", str(body, "client_nonce")}};
    if (!region.dns.empty()) out["dns"] = region.dns;
    json(res, 200, out);
  }

  void farwayRevoke(const httplib::Request& req, httplib::Response& res, const std::string& agentID) {
    if (str(parseBody(req.body), "reason").empty()) return json(res, 400, OJson{{"error", "reason required"}});
    std::optional<FarwayPeerChange> removed;
    FarwayPeerHook hook;
    {
      std::lock_guard lk(mu);
      if (auto it = farwayPeers.find(agentID); it != farwayPeers.end()) {
        removed = it->second;
        removed->added = false;
        farwayPeers.erase(it);
      }
      hook = onFarwayPeer;
    }
    if (hook && removed) {
      if (auto st = hook(*removed); !st) {
        std::fprintf(stderr, "devcp: farway peer %s: gateway removal failed: %s\n", removed->peerID.c_str(),
                     st.error().message().c_str());
      }
    }
    json(res, 200, OJson{{"agent_id", agentID}, {"revoked_at", rfc3339In(std::chrono::seconds(0))}});
  }

  // The configuration answer's exit policy while the device is opted in: public egress
  // only, over every region's point of presence. The policy version changes with it, so an
  // agent that has the previous answer fetches the new one.
  void applyFarwayPolicyLocked(OJson& answer) const {
    if (!farwayOptIn || answer.contains("exit")) return;
    OJson pops = OJson::array();
    for (const auto& r : opts.farwayRegions) pops.push_back(r.popID);
    answer["exit"] = OJson{{"mode", "optional"},
                           {"selection_mode", ""},
                           {"allowed_public_pop_ids", pops},
                           {"public_path_preference", "public_only"}};
    answer["policy_version"] = str(answer, "policy_version") + "+farway";
  }

  void deregister(httplib::Response& res, const std::string& agentID) {
    std::lock_guard lk(mu);
    agents.erase(agentID);
    json(res, 200, OJson::object());
  }

  void events(httplib::Response& res) {
    auto stream = std::make_shared<EventStream>();
    EventsMode mode;
    {
      std::lock_guard lk(mu);
      mode = eventsMode;
      stream->silent = mode == EventsMode::silent;
      ++eventConns;
      if (mode != EventsMode::close) streams.push_back(stream);
    }
    cv.notify_all();
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    if (mode == EventsMode::close) {
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        sink.done();
        return true;
      });
      return;
    }
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream, idleSince = std::chrono::steady_clock::now()](size_t, httplib::DataSink& sink) mutable {
          std::unique_lock lk(mu);
          while (!stopping && !stream->closing && stream->queue.empty()) {
            cv.wait_for(lk, std::chrono::milliseconds(200));
            if (!stopping && !stream->closing && stream->queue.empty() && !sink.is_writable()) return false;
            if (!stream->silent && std::chrono::steady_clock::now() - idleSince >= opts.eventsKeepAlive) {
              stream->queue.push_back(std::string(kKeepAlive));
            }
          }
          idleSince = std::chrono::steady_clock::now();
          if (stopping) return false;
          if (!stream->queue.empty()) {
            std::string s = std::move(stream->queue.front());
            stream->queue.pop_front();
            lk.unlock();
            return sink.write(s.data(), s.size());
          }
          lk.unlock();
          sink.done();
          return true;
        },
        [this, stream](bool) {
          std::lock_guard lk(mu);
          std::erase(streams, stream);
        });
  }

  void pushAll(const std::string& raw) {
    {
      std::lock_guard lk(mu);
      for (auto& s : streams) {
        if (!s->silent) s->queue.push_back(raw);
      }
    }
    cv.notify_all();
  }

  void closeAll() {
    {
      std::lock_guard lk(mu);
      for (auto& s : streams) s->closing = true;
    }
    cv.notify_all();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  auto impl = std::make_unique<Impl>();
  Result<CertChain> chain = fail("devcp: no chain");
  if (!opts.certDir.empty() && files::exists(files::joinPath(opts.certDir, "leaf.pem"))) {
    chain = loadChain(opts.certDir);
  } else {
    chain = generateChain(opts.dnsNames, opts.ipSANs);
    if (chain && !opts.certDir.empty()) {
      if (auto st = saveChain(*chain, opts.certDir); !st) return fail(st.error());
    }
  }
  if (!chain) return fail(chain.error());
  impl->chain = std::move(*chain);
  impl->opts = std::move(opts);
  impl->configJSON = impl->opts.configJSON;
  impl->onRegister = impl->opts.onRegister;
  impl->farwayOptIn = impl->opts.farwayOptIn;
  impl->desired = DesiredRegion{impl->opts.desiredRegion, "rule-default", "require", false};
  impl->onFarwayPeer = impl->opts.onFarwayPeer;

  const CertChain& c = impl->chain;
  impl->svr = std::make_unique<httplib::SSLServer>([&c](SSL_CTX& ctx) {
    auto readCert = [](const std::string& pem) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      return x;
    };
    X509* leaf = readCert(c.leafPEM);
    X509* inter = readCert(c.intermediatePEM);
    BIO* kb = BIO_new_mem_buf(c.leafKeyPEM.data(), static_cast<int>(c.leafKeyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    bool ok = leaf && inter && key && SSL_CTX_use_certificate(&ctx, leaf) == 1 &&
              SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_add1_chain_cert(&ctx, inter) == 1;
    X509_free(leaf);
    X509_free(inter);
    EVP_PKEY_free(key);
    return ok;
  });
  if (!impl->svr->is_valid()) return fail("devcp: TLS server setup failed");
  // The library's default (SO_REUSEPORT) lets a second devcp share the port, and the kernel
  // then splits connections between two servers with different certificates: refuse a port
  // in use instead. SO_REUSEADDR still allows a restart while old connections linger.
  // TCP_NODELAY, which accepted connections inherit, as a Go server has it by default: the
  // library writes an answer's head and body apart, and with Nagle's algorithm the body of
  // every answer after a connection's first few waited for the client's delayed ACK (40 ms).
  impl->svr->set_socket_options([](socket_t sock) {
    int yes = 1;
    // Winsock takes the option as char bytes; POSIX takes any pointer.
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
  });
  impl->svr->set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(impl->opts.idleKeepAlive).count()));
  impl->svr->set_keep_alive_max_count(std::max<size_t>(1, impl->opts.keepAliveRequests));
  impl->svr->set_read_timeout(5, 0);
  impl->svr->new_task_queue = [] { return new httplib::ThreadPool(32); };
  Impl* raw = impl.get();
  auto handler = [raw](const httplib::Request& req, httplib::Response& res) { raw->handle(req, res); };
  impl->svr->Get(".*", handler);
  impl->svr->Post(".*", handler);
  impl->svr->Put(".*", handler);
  impl->svr->Delete(".*", handler);

  const std::string& host = impl->opts.host;
  const int wanted = impl->opts.port;
  if (wanted < 0 || wanted > 65535) return failf("devcp: invalid port {}", wanted);
  errno = 0;
  impl->port = wanted == 0 ? impl->svr->bind_to_any_port(host) : (impl->svr->bind_to_port(host, wanted) ? wanted : -1);
  if (impl->port <= 0) {
    const int err = errno;
    return failf("devcp: cannot listen on {}:{}: {}", host, wanted, err ? std::strerror(err) : "no such address");
  }
  impl->listener = std::thread([raw] { raw->svr->listen_after_bind(); });
  // stop() does nothing until the accept loop runs, so a server stopped at once would stay up.
  while (!impl->svr->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Stop() {
  if (!impl_ || !impl_->svr) return;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->svr->stop();
  // The library's workers wait out a kept connection's whole idle time (minutes) before
  // they notice the stop; ending those connections lets the join below return at once.
  shutDownAcceptedConnections(impl_->port);
  if (impl_->listener.joinable()) impl_->listener.join();
}

int Server::port() const { return impl_->port; }
std::string Server::url() const { return impl_->urlOf(); }
std::string Server::urlFor(const std::string& host) const { return fmt::format("https://{}:{}", host, impl_->port); }
const CertChain& Server::chain() const { return impl_->chain; }

std::string Server::issueAccessToken(const std::string& agentID) {
  std::lock_guard lk(impl_->mu);
  std::string id = agentID;
  if (id.empty() || !impl_->agents.count(id)) {
    std::string made = impl_->newAgentLocked();
    if (!id.empty()) {
      Agent a = impl_->agents[made];
      impl_->agents.erase(made);
      a.id = id;
      impl_->agents[id] = a;
    } else {
      id = made;
    }
  }
  return impl_->issueTokenLocked(id);
}

void Server::revokeAgent(const std::string& agentID) {
  std::lock_guard lk(impl_->mu);
  if (auto it = impl_->agents.find(agentID); it != impl_->agents.end()) it->second.revoked = true;
}

bool Server::approveDevice(const std::string& deviceCode) {
  std::lock_guard lk(impl_->mu);
  for (auto& d : impl_->devices) {
    if (d.code == deviceCode) return d.approved = true;
  }
  return false;
}

std::string Server::issueRefreshToken() {
  std::lock_guard lk(impl_->mu);
  std::string t = randomToken("rt-");
  impl_->refreshTokens[t] = impl_->newAgentLocked();
  return t;
}

void Server::setOverride(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->overrides.push_back({method, path, std::move(reply)});
}

void Server::clearOverrides() {
  std::lock_guard lk(impl_->mu);
  impl_->overrides.clear();
}

void Server::setConfigJSON(const std::string& json) {
  std::lock_guard lk(impl_->mu);
  impl_->configJSON = json;
}

void Server::setOnRegister(RegisterHook hook) {
  std::lock_guard lk(impl_->mu);
  impl_->onRegister = std::move(hook);
}

void Server::setDelay(Duration delay) {
  std::lock_guard lk(impl_->mu);
  impl_->delay = delay;
}

void Server::setFarwayOptIn(bool optIn) {
  std::lock_guard lk(impl_->mu);
  impl_->farwayOptIn = optIn;
}

void Server::setFarwayCredentialTTL(Duration ttl) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.farwayCredentialTTL = ttl;
}

void Server::setFarwayRegions(std::vector<FarwayRegion> regions) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.farwayRegions = std::move(regions);
}

void Server::setDesiredRegion(DesiredRegion desired) {
  std::lock_guard lk(impl_->mu);
  impl_->desired = std::move(desired);
}

void Server::setOnFarwayPeer(FarwayPeerHook hook) {
  std::lock_guard lk(impl_->mu);
  impl_->onFarwayPeer = std::move(hook);
}

std::vector<FarwayPeerChange> Server::farwayPeers() const {
  std::lock_guard lk(impl_->mu);
  std::vector<FarwayPeerChange> out;
  for (const auto& [id, p] : impl_->farwayPeers) out.push_back(p);
  return out;
}

void Server::queueCommand(const std::string& commandJSON) {
  std::lock_guard lk(impl_->mu);
  impl_->commands.push_back(commandJSON);
}

void Server::setPostureVerdict(PostureVerdict verdict) {
  std::lock_guard lk(impl_->mu);
  impl_->posture = std::move(verdict);
}

void Server::setEventsMode(EventsMode mode) {
  std::lock_guard lk(impl_->mu);
  impl_->eventsMode = mode;
}

void Server::pushEvents(const std::string& raw) { impl_->pushAll(raw); }
void Server::closeEventStreams() { impl_->closeAll(); }

size_t Server::eventConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->eventConns;
}

size_t Server::openEventStreams() const {
  std::lock_guard lk(impl_->mu);
  return impl_->streams.size();
}

bool Server::waitEventConnections(size_t n, Duration timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->eventConns >= n; });
}

std::vector<SeenRequest> Server::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

std::vector<SeenRequest> Server::requestsTo(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<SeenRequest> out;
  for (const auto& s : impl_->seen) {
    if (s.path == path) out.push_back(s);
  }
  return out;
}

size_t Server::requestCount(const std::string& path) const { return requestsTo(path).size(); }

void Server::clearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->seen.clear();
}

std::string paddedJSON(const std::string& object, size_t size) {
  // {"a":1} -> {"a":1,"pad":"xxxx"}
  std::string head = object.substr(0, object.rfind('}'));
  std::string prefix = head + (head.size() > 1 ? "," : "") + "\"pad\":\"";
  std::string tail = "\"}";
  if (size < prefix.size() + tail.size()) return object;
  return prefix + std::string(size - prefix.size() - tail.size(), 'x') + tail;
}

std::string htmlErrorPage(int status) {
  return fmt::format(
      "<html>\r\n<head><title>{0} Bad Gateway</title></head>\r\n<body>\r\n<center><h1>{0} Bad Gateway</h1>"
      "</center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n",
      status);
}

std::string defaultConfigJSON() { return defaultConfig(); }

}  // namespace torvane::devcp
