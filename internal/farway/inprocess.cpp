#include "internal/farway/inprocess.hpp"

#include <charconv>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/farway/wgconfig.hpp"
#include "internal/platform/paths.hpp"

namespace torvane::farway {

std::vector<std::string> splitCSVFields(std::string_view textIn) {
  std::vector<std::string> out;
  for (const auto& f : text::split(textIn, ",")) {
    std::string_view t = text::trimSpace(f);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

Result<InProcessTunnelConfig> parseFarwayConfText(std::string_view body, const std::string& iface) {
  InProcessTunnelConfig cfg;
  cfg.Interface = iface;
  std::string section;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? body.size() : nl;
    if (end - pos > kMaxConfLine) return failf("line exceeds {} bytes", kMaxConfLine);
    std::string_view line = text::trimSpace(body.substr(pos, end - pos));
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t a = 0, b = line.size();
      while (a < b && (line[a] == '[' || line[a] == ']')) a++;
      while (b > a && (line[b - 1] == '[' || line[b - 1] == ']')) b--;
      section = text::toLower(line.substr(a, b - a));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = text::toLower(text::trimSpace(line.substr(0, eq)));
    const std::string value(text::trimSpace(line.substr(eq + 1)));
    if (section == "peer") {
      if (key == "endpoint") cfg.PeerEndpoint = value;
      if (key == "publickey") cfg.PeerPubKeyB64 = value;
      if (key == "allowedips") cfg.AllowedIPs = splitCSVFields(value);
      if (key == "persistentkeepalive") {
        int v = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec == std::errc() && p == value.data() + value.size() && !value.empty()) cfg.Keepalive = v;
      }
    } else if (section == "interface") {
      if (key == "address") {
        auto f = splitCSVFields(value);
        cfg.AddressCIDR = f.empty() ? std::string() : f.front();
      }
      if (key == "privatekey") cfg.PrivateKeyB64 = value;
    }
  }
  if (cfg.PrivateKeyB64.empty() || cfg.AddressCIDR.empty() || cfg.PeerPubKeyB64.empty() || cfg.PeerEndpoint.empty()) {
    return fail(ErrIncompleteConf);
  }
  return cfg;
}

Result<InProcessTunnelConfig> parseFarwayConf(const std::string& path, const std::string& iface) {
  auto body = files::readFile(path, kMaxConfFile);
  if (!body) return fail(body.error());
  return parseFarwayConfText(*body, iface);
}

std::string defaultFarwayWGDir() { return platform::agentDataPath("wg"); }

TunnelConfig FarwayTunnelDefaults() {
  return TunnelConfig{kDefaultInterfaceName, configFilePath(defaultFarwayWGDir(), kDefaultInterfaceName)};
}

InProcessController::InProcessController(TunnelConfig cfg, log::LoggerPtr logger, BringUpFunc bringUp, Clock& clock)
    : logger_(logger ? std::move(logger) : log::Discard()),
      bringUp_(std::move(bringUp)),
      clock_(clock),
      iface_(std::move(cfg.InterfaceName)),
      configPath_(std::move(cfg.ConfigPath)) {}

Duration InProcessController::handshakeTimeout(const Context& ctx) const {
  if (auto dl = ctx.deadline()) {
    const Duration left = *dl - clock_.now();
    if (left > Duration::zero() && left < kMaxHandshakeTimeout) return left;
  }
  return kMaxHandshakeTimeout;
}

Status InProcessController::Up(const Context& ctx) {
  MutexLock l(mu_);
  const std::string path = configPath();
  auto parsed = parseFarwayConf(path, iface_);
  if (tun_) {
    if (parsed && *parsed == builtFrom_) return ok();
    // An enrolment after a failed switch or renewal writes new credentials without taking
    // the tunnel down first. The control plane has taken the running tunnel's key off the
    // gateway by then, so keeping it would carry nothing while the new credentials are
    // reported as active.
    logger_->info("farway tunnel: configuration changed; replacing the running tunnel", {{"iface", iface_}});
    teardownLocked();
  }
  if (!parsed) return fail(Error(fmt::format("farway tunnel: parse config {}: {}", path, parsed.error().message()),
                                 parsed.error()));
  InProcessTunnelConfig settings = *parsed;
  if (bypassIPsFn_) settings.BypassIPs = bypassIPsFn_();
  if (!bringUp_) return fail("farway tunnel: no tunnel engine in this build");
  if (auto allowed = allowEgressLocked(settings.PeerEndpoint); !allowed) {
    (void)allowEgressLocked("");
    return fail(wrap("farway tunnel: allow the egress past the kill switch", allowed.error()));
  }
  auto tun = bringUp_(settings, handshakeTimeout(ctx), logger_);
  if (!tun) {
    (void)allowEgressLocked("");
    return fail(tun.error());
  }
  tun_ = std::move(*tun);
  builtFrom_ = std::move(*parsed);
  holdsTunnel_.store(true);
  return ok();
}

void InProcessController::teardownLocked() {
  if (!tun_) return;
  tun_->teardown();
  tun_.reset();
  builtFrom_ = {};
  holdsTunnel_.store(false);
  (void)allowEgressLocked("");
}

Status InProcessController::allowEgressLocked(const std::string& endpoint) {
  if (!egressAllowFn_) return ok();
  auto st = egressAllowFn_(iface_, endpoint);
  if (!st && endpoint.empty()) {
    logger_->warn("farway tunnel: could not withdraw the egress's firewall allowance",
                  {{"iface", iface_}, {"error", st.error()}});
  }
  return st;
}

Status InProcessController::Down(const Context&) {
  MutexLock l(mu_);
  teardownLocked();
  return ok();
}

Status InProcessController::EnsureRoutes(const Context&) {
  MutexLock l(mu_);
  return tun_ ? tun_->EnsureRoutes() : ok();
}

Status InProcessController::Reconnect(const Context&) {
  MutexLock l(mu_);
  return tun_ ? tun_->Reconnect() : ok();
}

void InProcessController::DropDefaultRouteIfStale() {
  MutexLock l(mu_);
  if (tun_) tun_->DropDefaultRouteIfStale();
}

Status InProcessController::ReconcileDefaultRoute(const Context&, bool reassert) {
  MutexLock l(mu_);
  return tun_ ? tun_->ReconcileDefaultRoute(reassert) : ok();
}

void InProcessController::SetBypassIPsFn(std::function<std::vector<std::string>()> fn) {
  MutexLock l(mu_);
  bypassIPsFn_ = std::move(fn);
}

void InProcessController::SetEgressAllowFn(EgressAllowFunc fn) {
  MutexLock l(mu_);
  egressAllowFn_ = std::move(fn);
}

void InProcessController::SetConfigPath(const std::string& path) {
  MutexLock l(pathMu_);
  configPath_ = path;
}

std::string InProcessController::configPath() const {
  MutexLock l(pathMu_);
  return configPath_;
}

bool InProcessController::running() const {
  MutexLock l(mu_);
  return tun_ != nullptr;
}

}  // namespace torvane::farway
