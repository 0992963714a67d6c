#include "internal/api/client.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "internal/base/text.hpp"
#include "internal/buildinfo/buildinfo.hpp"

namespace torvane::api {
namespace {

std::atomic<std::shared_ptr<const UpgradeInfo>> lastUpgradeInfo;

// Go's url.QueryEscape.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Duration since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
}

}  // namespace

std::shared_ptr<const UpgradeInfo> LoadLastUpgradeInfo() { return lastUpgradeInfo.load(); }

void storeLastUpgradeInfo(std::shared_ptr<const UpgradeInfo> info) { lastUpgradeInfo.store(std::move(info)); }

void parseUpgradeInfo(const std::string& body) {
  auto info = decodeRecord<UpgradeInfo>(body);
  if (!info || info->MinVersion.empty()) return;
  storeLastUpgradeInfo(std::make_shared<const UpgradeInfo>(std::move(*info)));
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

std::string userAgent() { return fmt::format("Torvane-Agent/{} ({}/{})", buildinfo::Version, "windows", "amd64"); }

Client::Client(std::string baseURL, security::HTTPClient httpClient, log::LoggerPtr logger, security::dnsCache dns,
               std::string accessToken)
    : baseURL_(std::move(baseURL)),
      httpClient_(std::move(httpClient)),
      logger_(logger ? std::move(logger) : log::Discard()),
      dns_(std::move(dns)),
      accessToken_(std::move(accessToken)) {
  std::tie(readersEnd_, endReaders_) = withCancel(Context::background());
}

Client::~Client() {
  endReaders_();
  readers_.wait();
}

Result<std::shared_ptr<Client>> NewClient(const std::string& baseURL, const std::vector<std::string>& tlsPins,
                                          bool requirePins, const std::string& accessToken, log::LoggerPtr logger) {
  if (!logger) logger = log::Discard();
  auto transport = security::NewPinnedHTTPTransport(tlsPins, requirePins, logger);
  if (!transport) return fail(wrap("configure TLS pins", transport.error()));
  auto dns = security::newProcessDNSCache(logger);
  (*transport)->setDialContext(dns.dialContext((*transport)->dialContext()));
  security::HTTPClient hc(std::move(*transport), kRequestTimeout);
  return std::make_shared<Client>(baseURL, std::move(hc), std::move(logger), std::move(dns), accessToken);
}

void Client::UpdateAccessToken(const std::string& token) {
  WriterLock lk(tokenMu_);
  accessToken_ = token;
}

void Client::CloseIdleConnections() {
  httpClient_.transport()->closeIdleConnections();
  logger_->debug("closed idle HTTP connections");
}

void Client::ResetConnections() {
  CloseIdleConnections();
  if (resetSSE_.trySend(std::monostate{})) {
    logger_->debug("SSE reset signal sent");
  } else {
    logger_->debug("SSE reset signal already pending, skipped");
  }
}

void Client::authorize(security::Request& req) const {
  std::string token;
  {
    ReaderLock lk(tokenMu_);
    token = accessToken_;
  }
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("User-Agent", userAgent());
}

Result<security::Response> Client::send(const Context& ctx, const std::string& method, const std::string& path,
                                        std::optional<std::string> body, size_t maxBody, bool jsonContentType) {
  const bool json = body.has_value() || jsonContentType;
  auto req = security::NewRequest(method, baseURL_ + path, std::move(body));
  if (!req) return fail(wrap("create request", req.error()));
  authorize(*req);
  if (json) req->headers.set("Content-Type", "application/json");
  auto resp = httpClient_.Do(ctx, *req, maxBody);
  if (!resp) return fail(wrap("execute request", resp.error()));
  return resp;
}

Error Client::upgradeError(const std::string& body) {
  parseUpgradeInfo(body);
  return Error(fmt::format("{}: {}", ErrUpgradeRequired.message(), security::bodyForError(body)), HTTPStatus{426},
               ErrUpgradeRequired);
}

Result<RegisterResponse> Client::Register(const Context& ctx, const RegisterRequest& req) {
  auto resp = send(ctx, "POST", "/v1/agent/register", encodeRecord(req), kMaxBody);
  if (!resp) return fail(resp.error());
  if (resp->status == 426) return fail(upgradeError(resp->body));
  if (resp->status != 200) return fail(security::serverReturned(resp->status, resp->body));
  auto out = decodeRecord<RegisterResponse>(resp->body);
  if (!out) return fail(wrap("parse response", out.error()));
  return out;
}

Result<ConfigResponse> Client::FetchConfig(const Context& ctx, const std::string& agentID,
                                           const std::string& policyVersion) {
  return fetchConfig(ctx, "GET", agentID, policyVersion, nullptr);
}

Result<ConfigResponse> Client::FetchConfigWithPosture(const Context& ctx, const std::string& agentID,
                                                      const std::string& policyVersion,
                                                      std::shared_ptr<PostureSnapshot> posture) {
  if (!posture) return fetchConfig(ctx, "GET", agentID, policyVersion, nullptr);
  return fetchConfig(ctx, "POST", agentID, policyVersion, std::move(posture));
}

Result<ConfigResponse> Client::fetchConfig(const Context& ctx, const std::string& method, const std::string& agentID,
                                           const std::string& policyVersion, std::shared_ptr<PostureSnapshot> posture) {
  std::string path = "/v1/agent/config";
  std::optional<std::string> body;
  if (method == "POST") {
    ConfigRequest cr;
    cr.AgentID = agentID;
    cr.CurrentVersion = policyVersion;
    cr.Posture = posture;
    body = encodeRecord(cr);
  } else {
    std::vector<std::pair<std::string, std::string>> q{{"agent_id", agentID}};
    if (!policyVersion.empty()) q.emplace_back("current_version", policyVersion);
    path += "?" + encodeQuery(std::move(q));
  }
  auto resp = send(ctx, method, path, std::move(body), kMaxBody);
  if (!resp) return fail(resp.error());
  if (method == "POST" && (resp->status == 404 || resp->status == 405)) {
    return fetchConfig(ctx, "GET", agentID, policyVersion, nullptr);
  }
  if (resp->status == 304) return fail(ErrConfigNotModified);
  if (resp->status != 200) return fail(security::serverReturned(resp->status, resp->body));
  auto out = decodeConfigAnswer(resp->body);
  if (!out) return fail(wrap("parse response", out.error()));
  return out;
}

Result<AgentIdentityResponse> Client::FetchAgentIdentity(const Context& ctx) {
  auto resp = send(ctx, "GET", "/v1/agent/identity", std::nullopt, kMaxBody);
  if (!resp) return fail(resp.error());
  if (resp->status == 404) return fail(ErrAgentIdentityUnsupported);
  if (resp->status != 200) return fail(security::serverReturned(resp->status, resp->body));
  auto out = decodeRecord<AgentIdentityResponse>(resp->body);
  if (!out) return fail(wrap("parse response", out.error()));
  return out;
}

Result<HeartbeatResponse> Client::Heartbeat(const Context& ctx, const HeartbeatRequest& hb) {
  const std::string url = baseURL_ + "/v1/agent/heartbeat";
  auto req = security::NewRequest("POST", url, encodeRecord(hb));
  if (!req) return fail(wrap("create request", req.error()));
  authorize(*req);
  req->headers.set("Content-Type", "application/json");
  const auto start = std::chrono::steady_clock::now();
  auto resp = httpClient_.Do(ctx, *req, kMaxBody);
  if (!resp) {
    logger_->warn("heartbeat HTTP request failed", {{"error", resp.error()}, {"elapsed", since(start)}, {"url", url}});
    return fail(wrap("execute request", resp.error()));
  }
  logger_->debug("heartbeat HTTP response received", {{"status", resp->status}, {"elapsed", since(start)}});
  if (resp->status == 426) return fail(upgradeError(resp->body));
  if (resp->status != 200) return fail(security::serverReturned(resp->status, resp->body));
  auto out = decodeRecord<HeartbeatResponse>(resp->body);
  if (!out) return fail(wrap("parse response", out.error()));
  return out;
}

std::pair<DesiredFarwayRegionResponse, std::optional<Error>> Client::GetDesiredFarwayRegion(
    const Context& ctx, const std::string& currentRegion) {
  auto resp = send(ctx, "GET", "/v1/agent/kelvo-farway/desired-region?current=" + queryEscape(currentRegion),
                   std::nullopt, kMaxSmallBody);
  if (!resp) return {{}, resp.error()};
  if (resp->status != 200) return {{}, security::serverReturned(resp->status, resp->body)};
  auto out = decodeRecord<DesiredFarwayRegionResponse>(resp->body);
  if (!out) return {{}, wrap("parse response", out.error())};
  return {std::move(*out), std::nullopt};
}

Status Client::Deregister(const Context& ctx) {
  auto resp = send(ctx, "POST", "/v1/agent/deregister", std::nullopt, kMaxSmallBody, true);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(security::serverReturned(resp->status, resp->body));
  return ok();
}

Result<DNSResolverPolicy> Client::FetchDNSResolverPolicy(const Context& ctx) {
  auto req = security::NewRequest("GET", baseURL_ + "/v1/agent/dns-resolvers");
  if (!req) return fail(req.error());
  authorize(*req);
  auto resp = httpClient_.Stream(ctx, *req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) {
    // Only the answer matters; a failed close of a finished or abandoned body changes nothing.
    (void)resp->body->close();
    return fail(Error(fmt::format("DNS resolver eligibility: status {}", resp->status), HTTPStatus{resp->status}));
  }
  // One byte past the limit tells an over-long answer from one that fits exactly.
  std::string body;
  char chunk[16384];
  while (body.size() <= kMaxDNSResolverPolicyBody) {
    auto n = resp->body->read(chunk, std::min(sizeof chunk, kMaxDNSResolverPolicyBody + 1 - body.size()));
    if (!n) {
      (void)resp->body->close();
      return fail(n.error());
    }
    if (*n == 0) break;
    body.append(chunk, *n);
  }
  (void)resp->body->close();
  if (body.size() > kMaxDNSResolverPolicyBody) return fail("DNS resolver policy exceeds limit");
  return decodeDNSResolverPolicy(body);
}

}  // namespace torvane::api
