// The user-space WireGuard engine of one tunnel interface. On this machine it is a
// supervised `wireguard-go -f <iface>` child in the caller's network namespace: the child
// creates the TUN interface (MTU 1420), owns the UDP socket and serves the configuration
// protocol on /var/run/wireguard/<iface>.sock, which this handle speaks directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::platform {

struct WgEngineOptions {
  // The engine's own log level: "verbose", "error" or "silent".
  std::string logLevel = "error";
  // Where the engine's own lines go (appended); standard output and error when unset.
  std::optional<std::string> logFile;
  // How long to wait for the configuration socket to answer.
  Duration startTimeout = std::chrono::seconds(10);
  // How long the engine gets to shut down before it is killed.
  Duration stopGrace = std::chrono::seconds(5);
  // The engine program; found in PATH when empty.
  std::string program;
};

class WgEngine {
 public:
  virtual ~WgEngine() = default;
  // The interface name the engine serves.
  virtual std::string name() const = 0;
  // Configuration protocol straight into this engine: `body` is key=value lines without
  // the "set=1" header; the answer of a get is the key=value lines without the errno line.
  virtual Status ipcSet(std::string_view body) = 0;
  virtual Result<std::string> ipcGet() = 0;
  // Closes and reopens the engine's UDP socket on the same port (after a network change).
  virtual Status bindUpdate() = 0;
  // Sends one datagram that leaves from the engine's UDP listen port.
  virtual Status sendRawUDP(std::span<const uint8_t> payload, const AddrPort& target) = 0;
  // Stops the engine and waits for it; the interface goes with it. Idempotent.
  virtual Status close() = 0;
  // Whether the engine has ended by itself, without close: its exit code (or -signal) once
  // it has, and the engine process is reaped by asking; nullopt while it runs or once closed.
  virtual std::optional<int> exited() = 0;
};

// Starts the engine for `iface` and returns once its configuration socket answers.
Result<std::unique_ptr<WgEngine>> startWgEngine(const std::string& iface, const WgEngineOptions& opts);

// An interface name the engine accepts as one: 1-15 bytes of letters, digits and "_.-=+",
// not starting with "-" (the engine would take it for an option).
Status validInterfaceName(std::string_view name);

}  // namespace torvane::platform
