#include "internal/wg/device.hpp"

#include <fmt/format.h>

#include "internal/base/digest.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/wg/routes.hpp"

namespace torvane::wg {

userspaceDevice::userspaceDevice(std::string iface_, std::unique_ptr<platform::WgEngine> dev_, bool uapi_,
                                 log::LoggerPtr logger_)
    : iface(std::move(iface_)), dev(std::move(dev_)), uapi(uapi_), logger(std::move(logger_)) {}

userspaceDevice::~userspaceDevice() { (void)Close(); }

Status userspaceDevice::Close() {
  std::call_once(once, [&] {
    closed = true;
    // A stopped engine is the goal; how its process ended changes nothing here.
    if (dev) (void)dev->close();
  });
  return ok();
}

platform::WgEngine* userspaceDevice::Device() const { return closed ? nullptr : dev.get(); }

std::optional<int> userspaceDevice::EngineExited() const {
  platform::WgEngine* engine = Device();
  if (engine == nullptr) return std::nullopt;
  return engine->exited();
}

Status userspaceDevice::SendRawUDP(std::span<const uint8_t> payload, const std::string& target) {
  platform::WgEngine* engine = Device();
  if (engine == nullptr) return fail("wireguard bind not initialized");
  auto ap = platform::AddrPort::parse(target);
  if (!ap) return fail(Error(fmt::format("parse endpoint {}: {}", text::quote(target), ap.error().message()), ap.error()));
  return engine->sendRawUDP(payload, *ap);
}

std::string mapDeviceLogLevel(const log::LoggerPtr& logger) {
  if (!logger) return "error";
  int level = logger->level();
  if (level <= log::kDebug) return "verbose";
  if (level >= log::kError) return "silent";
  return "error";
}

Result<std::shared_ptr<userspaceDevice>> startUserspaceDevice(const std::string& iface, log::LoggerPtr logger) {
  platform::WgEngineOptions opts;
  opts.logLevel = mapDeviceLogLevel(logger);
  auto start = std::chrono::steady_clock::now();
  auto engine = startEngineHook(iface, opts);
  if (!engine) return fail(wrap("create TUN device", engine.error()));
  if (logger) {
    logger->info("TUN device created",
                 {{"iface", iface}, {"elapsed", std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start)}});
  }
  std::string name = (*engine)->name();
  if (name.empty()) name = iface;

  bool uapi = true;
  if (auto st = openConfigPipeHook(name); !st) {
    uapi = false;
    if (logger) {
      logger->warn("UAPI listener not available (requires SYSTEM privileges), external wg tools won't work",
                   {{"error", st.error()}});
    }
  }
  return std::make_shared<userspaceDevice>(name, std::move(*engine), uapi, logger);
}

std::shared_ptr<EarlyDevice> EarlyDevice::Start(const std::string& iface, const std::string& addressCIDR,
                                                log::LoggerPtr logger) {
  auto cidr = parseCIDR(addressCIDR);
  if (!cidr) return nullptr;
  std::shared_ptr<EarlyDevice> early(new EarlyDevice(iface, cidr->first, cidr->second));
  // The task holds the object by address: the destructor joins the task before anything goes.
  early->start_.go([e = early.get(), logger = std::move(logger)] {
    auto dev = ensureInterfaceReady(e->iface_, e->ip_, e->network_, logger);
    MutexLock lock(e->mu_);
    e->started_ = std::move(dev);
  });
  return early;
}

bool EarlyDevice::Serves(const std::string& iface, const Addr& ip, const IPNet& network) const {
  return iface == iface_ && ip == ip_ && network.ip == network_.ip && network.mask == network_.mask;
}

EarlyDevice::~EarlyDevice() {
  // An engine nobody took goes with its last handle (the device's destructor stops it).
  start_.wait();
}

Result<std::shared_ptr<userspaceDevice>> EarlyDevice::Take() {
  start_.wait();
  MutexLock lock(mu_);
  if (taken_ || !started_) return fail("early device already taken");
  taken_ = true;
  auto out = std::move(*started_);
  started_.reset();
  return out;
}

std::array<uint8_t, 16> adapterGUID(std::string_view iface) {
  constexpr std::string_view kLabel = "Torvane wintun adapter v1: ";
  std::string input = std::string(kLabel) + std::string(iface);
  const digest::Sha256 hash = digest::sha256(input);
  std::array<uint8_t, 16> guid{};
  std::copy_n(hash.begin(), guid.size(), guid.begin());
  return guid;
}

std::string adapterGUIDString(const std::array<uint8_t, 16>& g) {
  // The first three fields are little-endian numbers, so their bytes print reversed.
  return fmt::format("{{{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                     g[15]);
}

}  // namespace torvane::wg
