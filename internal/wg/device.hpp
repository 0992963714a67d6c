// The running tunnel device: the user-space WireGuard engine of one interface and whether
// its configuration socket serves the configuration client (the "configuration-pipe path")
// or only the engine handle itself can configure it (the "direct path").
//
// On this machine the engine is a supervised wireguard-go child: it owns the TUN interface,
// the UDP binding and the socket's accept loop, so those have no fields of their own here.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/task.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/uapi.hpp"
#include "internal/platform/wgengine.hpp"
#include "internal/wg/netutil.hpp"

namespace torvane::wg {

// Seams to the platform, replaced by tests.
inline std::function<Result<std::unique_ptr<platform::WgEngine>>(const std::string& iface,
                                                                  const platform::WgEngineOptions& opts)>
    startEngineHook = platform::startWgEngine;
// Opens the interface's configuration socket for outside tools (the configuration client);
// a failure leaves the device on the direct path.
inline std::function<Status(const std::string& iface)> openConfigPipeHook = [](const std::string& iface) {
  return platform::uapi::probe(platform::uapi::socketPath(iface));
};

// The TUN device's MTU as the engine creates it.
inline constexpr int tunDeviceMTU = 1420;

class userspaceDevice {
 public:
  userspaceDevice(std::string iface, std::unique_ptr<platform::WgEngine> dev, bool uapi, log::LoggerPtr logger);
  ~userspaceDevice();
  userspaceDevice(const userspaceDevice&) = delete;
  userspaceDevice& operator=(const userspaceDevice&) = delete;

  // Once: stops the engine (the interface goes with it). Later calls do nothing.
  Status Close();
  // The engine; nullptr once closed.
  platform::WgEngine* Device() const;
  // The engine's exit status once it ended by itself; nullopt while it runs or once closed.
  std::optional<int> EngineExited() const;
  // Whether the configuration socket serves the configuration client.
  bool HasUAPI() const { return uapi; }
  const std::string& Name() const { return iface; }
  // Sends one datagram from the engine's UDP listen port; `target` is "address:port".
  Status SendRawUDP(std::span<const uint8_t> payload, const std::string& target);

 private:
  std::string iface;
  std::unique_ptr<platform::WgEngine> dev;
  bool uapi;
  log::LoggerPtr logger;
  std::once_flag once;
  std::atomic<bool> closed{false};
};

// Starts the engine for `iface` (which creates the interface) and opens its configuration
// socket; "create TUN device: %w" when the engine does not come up.
Result<std::shared_ptr<userspaceDevice>> startUserspaceDevice(const std::string& iface, log::LoggerPtr logger);

// An interface's engine started, and given its IPv4 address and MTU, before the Manager
// that will own it exists, so that the engine's start-up (its process and the TUN device it
// creates) runs beside work that does not need the interface. The Manager of that interface
// and address takes it over in Setup; an engine never taken is stopped when the last holder
// lets go, after its start has ended.
class EarlyDevice {
 public:
  // Starts the engine for `iface` on a task of its own and returns at once; none for an
  // address that does not parse (the Manager's construction reports it).
  static std::shared_ptr<EarlyDevice> Start(const std::string& iface, const std::string& addressCIDR,
                                            log::LoggerPtr logger);
  ~EarlyDevice();
  EarlyDevice(const EarlyDevice&) = delete;
  EarlyDevice& operator=(const EarlyDevice&) = delete;

  // Whether this is the device a Manager of this interface and address would set up.
  bool Serves(const std::string& iface, const Addr& ip, const IPNet& network) const;
  // Waits for the start to end and hands over what it gave, as ensureInterfaceReady would
  // have; "early device already taken" for a second call.
  Result<std::shared_ptr<userspaceDevice>> Take() EXCLUDES(mu_);

 private:
  EarlyDevice(std::string iface, Addr ip, IPNet network)
      : iface_(std::move(iface)), ip_(ip), network_(std::move(network)) {}

  const std::string iface_;
  const Addr ip_;
  const IPNet network_;
  Mutex mu_;
  std::optional<Result<std::shared_ptr<userspaceDevice>>> started_ GUARDED_BY(mu_);
  bool taken_ GUARDED_BY(mu_) = false;
  TaskGroup start_;
};

// The engine's own log level for the agent's: verbose at debug, silent at error and above,
// errors only otherwise and without a logger.
std::string mapDeviceLogLevel(const log::LoggerPtr& logger);

// The Wintun adapter GUID of an interface name (the first 16 bytes of SHA-256 over
// "Torvane wintun adapter v1: " + name), in memory order, and its registry text form.
std::array<uint8_t, 16> adapterGUID(std::string_view iface);
std::string adapterGUIDString(const std::array<uint8_t, 16>& guid);

}  // namespace torvane::wg
