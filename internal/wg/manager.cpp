#include "internal/wg/manager.hpp"

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/wg/routes.hpp"

namespace torvane::wg {

bool defaultInterfaceExists(const std::string& name) {
  return !name.empty() && platform::netlink::interfaceExists(name);
}

Result<std::shared_ptr<Manager>> NewManagerDualStack(const std::string& iface, const std::string& privateKeyStr,
                                                     const std::string& addressCIDR, const std::string& addressIPv6CIDR,
                                                     int listenPort, log::LoggerPtr logger) {
  if (!logger) logger = log::Discard();
  auto m = std::make_shared<Manager>(Manager::Private{});
  {
    MutexLock lock(m->stateMu);
    m->iface = iface;
  }
  m->logger = logger;

  if (!privateKeyStr.empty()) {
    auto k = parseKey(privateKeyStr);
    if (!k) return fail(wrap("parse private key", k.error()));
    m->privateKey = *k;
  } else {
    logger->warn(
        "GENERATING NEW WIREGUARD KEY - this will cause connectivity issues if agent is already registered with a "
        "different key");
    auto k = generatePrivateKey();
    if (!k) return fail(wrap("generate private key", k.error()));
    m->privateKey = *k;
    logger->warn("new key generated", {{"public_key", m->GetPublicKey()}});
  }

  auto v4 = parseCIDR(addressCIDR);
  if (!v4) return fail(wrap("parse address CIDR", v4.error()));
  m->addressIP = v4->first;
  m->addressNet = v4->second;

  auto client = newConfigClientHook();
  if (!client) return fail(wrap("open wireguard configuration client", client.error()));
  m->client = std::move(*client);

  if (!text::trimSpace(addressIPv6CIDR).empty()) {
    auto v6 = parseCIDR(text::trimSpace(addressIPv6CIDR));
    std::optional<Error> bad;
    if (!v6) {
      bad = v6.error();
    } else if (v6->first.is4() || v6->first.is4in6()) {
      bad = Error("address is not IPv6");
    }
    if (bad) {
      // The address error is what the caller hears; the client is dropped either way.
      (void)m->client->close();
      m->client.reset();
      return fail(wrap("parse IPv6 address CIDR", *bad));
    }
    m->addressIPv6 = v6->first;
    m->addressNetIPv6 = v6->second;
  }

  setRouteLogger(logger);
  {
    MutexLock lock(m->stateMu);
    m->listenPort = listenPort;
  }
  return m;
}

// A Manager dropped without Close still stops its engine: the device's destructor does.
Manager::~Manager() = default;

std::shared_ptr<userspaceDevice> Manager::device() const {
  MutexLock lock(stateMu);
  return userspace;
}

platform::WgEngine* Manager::directEngine() const {
  auto dev = device();
  if (!dev || dev->HasUAPI()) return nullptr;
  return dev->Device();
}

std::optional<int> Manager::EngineExited() const {
  auto dev = device();
  if (!dev) return std::nullopt;
  return dev->EngineExited();
}

std::string Manager::InterfaceName() const {
  MutexLock lock(stateMu);
  return iface;
}

std::string Manager::GetPrivateKey() const { return keyString(privateKey); }

std::string Manager::GetPublicKey() const {
  auto pub = publicKeyOf(privateKey);
  return pub ? keyString(*pub) : std::string();
}

int Manager::ListenPort() const {
  MutexLock lock(stateMu);
  return listenPort;
}

Result<int> Manager::reserveListenPortLocked() {
  if (listenPort > 0) return listenPort;
  auto port = allocateUDPPortHook();
  if (!port) return fail(wrap("allocate udp port", port.error()));
  listenPort = *port;
  return listenPort;
}

Result<int> Manager::ReserveListenPort() {
  MutexLock lock(stateMu);
  return reserveListenPortLocked();
}

void Manager::SetControlPlaneIPs(const std::vector<std::string>& ips) {
  WriterLock lock(cpMu);
  controlPlaneIPs = ips;
}

std::vector<std::string> Manager::GetControlPlaneIPs() const {
  ReaderLock lock(cpMu);
  return controlPlaneIPs;
}

void Manager::SetExtraBypassIPs(const std::vector<std::string>& ips) {
  WriterLock lock(cpMu);
  extraBypassIPs = ips;
}

void Manager::UpdateControlPlaneBypassRoutes(const std::vector<std::string>& newIPs) {
  std::vector<std::string> oldIPs;
  {
    WriterLock lock(cpMu);
    oldIPs = controlPlaneIPs;
    controlPlaneIPs = newIPs;
  }
  updateBypassRoutesForIPChange(oldIPs, newIPs, logger);
}

std::vector<std::string> Manager::bypassIPs() const {
  std::vector<std::string> out;
  {
    ReaderLock lock(cpMu);
    out = controlPlaneIPs;
    out.insert(out.end(), extraBypassIPs.begin(), extraBypassIPs.end());
  }
  for (const auto& [_, peer] : cachedPeers()) {
    std::string host = endpointHost(peer.Endpoint);
    if (isIPv4Literal(host)) out.push_back(host);
  }
  return out;
}

void Manager::RefreshBypassRoutes() { refreshBypassRoutes(logger, bypassIPs()); }

Result<std::string> Manager::PrepareSTUNRoutes(const std::vector<std::string>&) { return std::string(); }

void Manager::UseEarlyDevice(std::shared_ptr<EarlyDevice> early) {
  MutexLock lock(stateMu);
  earlyDevice = std::move(early);
}

Status Manager::Setup() {
  std::string name = InterfaceName();
  std::shared_ptr<EarlyDevice> early;
  {
    MutexLock lock(stateMu);
    early = std::move(earlyDevice);
  }
  if (early && !early->Serves(name, addressIP, addressNet)) early.reset();
  auto dev = early ? early->Take() : ensureInterfaceReady(name, addressIP, addressNet, logger);
  if (!dev) return fail(dev.error());
  {
    MutexLock lock(stateMu);
    userspace = *dev;
  }
  if (!(*dev)->Name().empty() && (*dev)->Name() != name) {
    logger->info("adopting kernel-assigned interface name", {{"configured", name}, {"actual", (*dev)->Name()}});
    name = (*dev)->Name();
    MutexLock lock(stateMu);
    iface = name;
  }

  if (addressIPv6.valid() && !addressNetIPv6.empty()) {
    if (auto st = configureAdditionalAddress(name, addressIPv6, addressNetIPv6); !st) {
      return fail(wrap("assign IPv6 tunnel address", st.error()));
    }
  }

  int port = 0;
  {
    MutexLock lock(stateMu);
    auto p = reserveListenPortLocked();
    if (!p) return fail(p.error());
    port = *p;
  }

  if ((*dev)->HasUAPI()) {
    platform::uapi::Config cfg;
    cfg.privateKey = privateKey;
    cfg.listenPort = port;
    if (auto st = client->configureDevice(name, cfg); !st) return fail(wrap("configure device", st.error()));
    if (auto read = client->device(name); read && read->listenPort != 0) {
      MutexLock lock(stateMu);
      listenPort = port = read->listenPort;
    }
  } else {
    logger->info("configuring wireguard device directly (no UAPI)");
    platform::WgEngine* engine = (*dev)->Device();
    if (engine == nullptr) return fail("configure device directly: no wireguard device available");
    std::string body = fmt::format("private_key={}\nlisten_port={}\n", platform::uapi::keyHex(privateKey), port);
    if (auto st = engine->ipcSet(body); !st) return fail(wrap("configure device directly", st.error()));
  }

  logger->info("wireguard interface configured", {{"iface", name}, {"public_key", GetPublicKey()}, {"listen_port", port}});
  return ok();
}

Status Manager::Close() {
  if (closeOnce.exchange(true)) return ok();
  cleanupOSRoutes(InterfaceName(), logger);
  // A device's close never fails; the client's close is the one reported.
  if (auto dev = device()) (void)dev->Close();
  if (client) {
    if (auto st = client->close(); !st) return st;
  }
  return ok();
}

}  // namespace torvane::wg
