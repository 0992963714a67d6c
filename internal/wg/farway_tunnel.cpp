#include "internal/wg/farway_tunnel.hpp"

#include <charconv>

#include "internal/base/context.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/cpnet.hpp"
#include "internal/wg/ipv6_failclosed.hpp"
#include "internal/wg/manager.hpp"

namespace torvane::wg {

namespace {

constexpr Duration kHandshakePoll = std::chrono::milliseconds(500);
constexpr Duration kProbeConnect = std::chrono::seconds(3);
constexpr Duration kProbePause = std::chrono::seconds(1);
constexpr int kDefaultKeepalive = 25;

// Every "last_handshake_time_sec=" value in the engine's configuration text.
std::vector<int64_t> handshakeTimes(std::string_view ipcText) {
  constexpr std::string_view kKey = "last_handshake_time_sec=";
  std::vector<int64_t> out;
  for (const auto& raw : text::split(ipcText, "\n")) {
    std::string_view line = text::trimSpace(raw);
    if (!line.starts_with(kKey)) continue;
    std::string_view v = text::trimSpace(line.substr(kKey.size()));
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size()) out.push_back(n);
  }
  return out;
}

}  // namespace

bool handshakeEstablished(std::string_view ipcText) {
  for (int64_t t : handshakeTimes(ipcText))
    if (t > 0) return true;
  return false;
}

bool handshakeFresh(std::string_view ipcText, TimePoint now, Duration maxAge) {
  for (int64_t t : handshakeTimes(ipcText)) {
    if (t <= 0) continue;
    TimePoint at{std::chrono::seconds(t)};
    if (now - at < maxAge) return true;
  }
  return false;
}

Result<std::string> b64KeyToHex(std::string_view b64) {
  auto raw = text::base64Decode(text::trimSpace(b64));
  if (!raw) return fail(raw.error());
  if (raw->size() != 32) return failf("expected 32-byte key, got {} bytes", raw->size());
  return text::hexEncode(std::span<const uint8_t>(*raw));
}

Result<std::string> endpointHostIP(std::string_view endpoint) {
  auto hp = platform::splitHostPort(text::trimSpace(endpoint));
  if (!hp) return fail(hp.error());
  if (auto a = platform::Addr::parse(hp->first)) return a->str();
  auto r = resolveUDPAddrHook(std::string(text::trimSpace(endpoint)));
  if (!r) return failf("resolve {:?}: {}", hp->first, r.error().message());
  return r->addr.str();
}

std::string ipcConfigString(const std::string& privHex, const std::string& pubHex, const InProcessTunnelConfig& cfg) {
  std::string out;
  out += "private_key=" + privHex + "\n";
  out += "public_key=" + pubHex + "\n";
  out += "endpoint=" + cfg.PeerEndpoint + "\n";
  out += "persistent_keepalive_interval=" + std::to_string(cfg.Keepalive > 0 ? cfg.Keepalive : kDefaultKeepalive) + "\n";
  std::vector<std::string> allowed = cfg.AllowedIPs;
  if (allowed.empty()) allowed = {"0.0.0.0/0", "::/0"};
  for (const auto& a : allowed) {
    std::string_view t = text::trimSpace(a);
    if (t.empty()) continue;
    out += "allowed_ip=" + std::string(t) + "\n";
  }
  return out;
}

Status farwayDialProbe(const std::string& ip, uint16_t port, Duration timeout) {
  auto conn = platform::connectTCP(Context::background(), ip, port, timeout);
  if (!conn) return fail(conn.error());
  return ok();
}

Result<std::unique_ptr<FarwayTunnel>> BringUpFarwayTunnel(const InProcessTunnelConfig& cfg, Duration handshakeTimeout,
                                                           log::LoggerPtr logger, Clock& clock) {
  if (cfg.Interface.empty()) return fail("wg: in-process tunnel Interface required");
  auto privHex = b64KeyToHex(cfg.PrivateKeyB64);
  if (!privHex) return fail(wrap("private key", privHex.error()));
  auto pubHex = b64KeyToHex(cfg.PeerPubKeyB64);
  if (!pubHex) return fail(wrap("peer public key", pubHex.error()));
  auto cidr = parseCIDR(cfg.AddressCIDR);
  if (!cidr) return fail(wrap(fmt::format("address {:?}", cfg.AddressCIDR), cidr.error()));
  auto epIP = endpointHostIP(cfg.PeerEndpoint);
  if (!epIP) return fail(wrap(fmt::format("endpoint {:?}", cfg.PeerEndpoint), epIP.error()));

  auto dev = startUserspaceDevice(cfg.Interface, logger);
  if (!dev) return fail(wrap("create device", dev.error()));
  std::unique_ptr<FarwayTunnel> t(new FarwayTunnel((*dev)->Name(), logger, clock));
  t->dev_ = *dev;
  auto undo = [&](Error e) {
    t->teardown();
    return fail(std::move(e));
  };

  if (auto st = configureInterface(t->iface_, cidr->first, cidr->second); !st)
    return undo(wrap("configure interface address", st.error()));
  // The engine takes only an address and port, so a named endpoint goes as what it resolved to.
  InProcessTunnelConfig engineCfg = cfg;
  if (auto hp = platform::splitHostPort(text::trimSpace(cfg.PeerEndpoint)))
    engineCfg.PeerEndpoint = (epIP->find(':') != std::string::npos ? "[" + *epIP + "]" : *epIP) + ":" + hp->second;
  if (auto st = t->dev_->Device()->ipcSet(ipcConfigString(*privHex, *pubHex, engineCfg)); !st)
    return undo(wrap("configure wireguard", st.error()));

  std::vector<std::string> want{*epIP};
  for (const auto& b : cfg.BypassIPs) {
    std::string_view s = text::trimSpace(b);
    if (!s.empty()) want.emplace_back(s);
  }
  for (const auto& ip : want) {
    if (auto st = addWindowsRouteViaDefaultGateway(ip); st) {
      t->bypass_.push_back(ip);
    } else if (logger) {
      logger->warn("farway tunnel: bypass route failed", {{"ip", ip}, {"error", st.error()}});
    }
  }

  if (auto st = t->waitForHandshake(handshakeTimeout); !st) return undo(st.error());
  if (auto st = t->verifyEgress(egressProbeTimeout); !st) return undo(st.error());
  if (auto st = t->EnsureRoutes(); !st) return undo(st.error());
  if (logger) {
    logger->info("farway tunnel: in-process tunnel up",
                 {{"iface", t->iface_}, {"endpoint", cfg.PeerEndpoint}, {"bypass_count", t->bypass_.size()}});
  }
  return t;
}

FarwayTunnel::~FarwayTunnel() {
  if (dev_) teardown();
}

bool FarwayTunnel::hasFreshHandshake() {
  if (!dev_ || !dev_->Device()) return false;
  auto text = dev_->Device()->ipcGet();
  if (!text) return false;
  return handshakeFresh(*text, clock_.now(), farwayHandshakeFresh);
}

Status FarwayTunnel::waitForHandshake(Duration timeout) {
  if (timeout <= Duration::zero()) timeout = farwayDefaultHandshakeWait;
  TimePoint deadline = clock_.now() + timeout;
  for (;;) {
    if (dev_ && dev_->Device()) {
      auto text = dev_->Device()->ipcGet();
      if (text && handshakeEstablished(*text)) return ok();
    }
    if (clock_.now() >= deadline) break;
    sleepFor(kHandshakePoll);
  }
  return failf("wg: no handshake with peer within {} (PoP unreachable)", text::formatDuration(timeout));
}

Status FarwayTunnel::verifyEgress(Duration timeout) {
  const std::string probe = farwayEgressProbe;
  const std::string pin = probe + "/32";
  if (auto st = farwayAddV4Route(pin, iface_); !st) return fail(wrap("egress probe: pin route", st.error()));
  struct Unpin {
    const std::string& pin;
    const std::string& iface;
    ~Unpin() { farwayDelV4Route(pin, iface); }
  } unpin{pin, iface_};
  if (timeout <= Duration::zero()) timeout = egressProbeTimeout;
  TimePoint deadline = clock_.now() + timeout;
  Error last("no attempt");
  while (clock_.now() < deadline) {
    auto st = farwayDialProbeFn(probe, farwayEgressProbePort, kProbeConnect);
    if (st) {
      if (logger_) logger_->info("farway tunnel: egress verified through tunnel", {{"probe", probe}});
      return ok();
    }
    last = st.error();
    sleepFor(kProbePause);
  }
  return failf("egress probe: no round-trip to {}:{} within {} (PoP not forwarding tenant traffic?): {}", probe,
               farwayEgressProbePort, text::formatDuration(timeout), last.message());
}

Status FarwayTunnel::EnsureRoutes() {
  for (auto r : exitSplitRoutes) {
    if (auto st = farwayAddV4Route(std::string(r), iface_); !st)
      return fail(wrap(fmt::format("ensure default route {}", r), st.error()));
  }
  if (auto st = installFarwayIPv6FailClosed(iface_, logger_); !st) {
    for (auto r : exitSplitRoutes) farwayDelV4Route(std::string(r), iface_);
    removeFarwayIPv6FailClosed(iface_, logger_);
    defaultInstalled_ = false;
    ipv6Blocked_ = false;
    return fail(wrap("farway: refusing the default route because IPv6 could not be blocked", st.error()));
  }
  defaultInstalled_ = true;
  ipv6Blocked_ = true;
  lastIPv6Reassert_ = clock_.now();
  return ok();
}

Status FarwayTunnel::reassertIPv6FailClosed(TimePoint now) {
  if (!defaultInstalled_) return ok();
  if (lastIPv6Reassert_ != TimePoint{} && now - lastIPv6Reassert_ < farwayIPv6ReassertEvery) return ok();
  lastIPv6Reassert_ = now;
  if (auto st = installFarwayIPv6FailClosed(iface_, logger_); !st) {
    if (logger_) {
      logger_->error("farway tunnel: IPv6 block could not be re-asserted; dropping the default route (agent#10 fail-closed)",
                     {{"iface", iface_}, {"error", st.error()}});
    }
    dropDefaultRoutes();
    return fail(wrap("farway: dropped the default route because IPv6 could not stay blocked", st.error()));
  }
  ipv6Blocked_ = true;
  return ok();
}

void FarwayTunnel::dropDefaultRoutes() {
  if (!defaultInstalled_ && !ipv6Blocked_) return;
  for (auto r : exitSplitRoutes) farwayDelV4Route(std::string(r), iface_);
  removeFarwayIPv6FailClosed(iface_, logger_);
  defaultInstalled_ = false;
  ipv6Blocked_ = false;
}

void FarwayTunnel::DropDefaultRouteIfStale() {
  if (!defaultInstalled_ || hasFreshHandshake()) return;
  dropDefaultRoutes();
  if (logger_) logger_->info("farway tunnel: handshake stale; dropping default route");
}

Status FarwayTunnel::ReconcileDefaultRoute(bool reassert) {
  if (hasFreshHandshake()) {
    if (!defaultInstalled_) {
      if (logger_) logger_->info("farway tunnel: handshake recovered; taking default route");
      return EnsureRoutes();
    }
    if (!reassert) return reassertIPv6FailClosed(clock_.now());
    return EnsureRoutes();
  }
  if (defaultInstalled_) {
    dropDefaultRoutes();
    if (logger_) logger_->info("farway tunnel: handshake stale; dropping default route");
  }
  return ok();
}

void FarwayTunnel::refreshBypassRoutes() {
  MutexLock l(routeStateMu);
  for (const auto& ip : bypass_) (void)addWindowsRouteViaDefaultGatewayLocked(ip);
}

Status FarwayTunnel::recoverAfterNetworkChange(const std::function<void()>& refreshBypass) {
  if (!hasFreshHandshake()) dropDefaultRoutes();
  if (refreshBypass) refreshBypass();
  if (dev_ && dev_->Device()) {
    if (auto st = dev_->Device()->bindUpdate(); !st && logger_)
      logger_->warn("farway tunnel: BindUpdate failed", {{"error", st.error()}});
  }
  if (hasFreshHandshake()) return EnsureRoutes();
  dropDefaultRoutes();
  if (logger_) logger_->info("farway tunnel: handshake stale after network change; leaving default route down");
  return ok();
}

Status FarwayTunnel::Reconnect() {
  return recoverAfterNetworkChange([this] { refreshBypassRoutes(); });
}

void FarwayTunnel::teardown() {
  dropDefaultRoutes();
  for (const auto& ip : bypass_) (void)removeWindowsRouteViaDefaultGateway(ip);
  bypass_.clear();
  if (dev_) {
    (void)dev_->Close();
    dev_.reset();
  }
}

}  // namespace torvane::wg
