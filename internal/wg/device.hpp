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
#include "internal/log/log.hpp"
#include "internal/platform/uapi.hpp"
#include "internal/platform/wgengine.hpp"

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

// The engine's own log level for the agent's: verbose at debug, silent at error and above,
// errors only otherwise and without a logger.
std::string mapDeviceLogLevel(const log::LoggerPtr& logger);

// The Wintun adapter GUID of an interface name (the first 16 bytes of SHA-256 over
// "Torvane wintun adapter v1: " + name), in memory order, and its registry text form.
std::array<uint8_t, 16> adapterGUID(std::string_view iface);
std::string adapterGUIDString(const std::array<uint8_t, 16>& guid);

}  // namespace torvane::wg
