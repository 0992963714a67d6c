// The WireGuard manager: owns the agent's tunnel interface for one engine run — its keys,
// tunnel addresses, UDP listen port, device, the addresses that must bypass the tunnel and
// the peers last applied. A new Manager per engine run; never reused.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/netlink.hpp"
#include "internal/platform/uapi.hpp"
#include "internal/platform/wgsock.hpp"
#include "internal/wg/device.hpp"
#include "internal/wg/keys.hpp"
#include "internal/wg/netutil.hpp"
#include "internal/wg/peers.hpp"

namespace torvane::wg {

// Seams to the platform, replaced by tests.
inline std::function<Result<std::unique_ptr<platform::uapi::Client>>()> newConfigClientHook = [] {
  return platform::uapi::newClient();
};
inline std::function<Result<AddrPort>(std::string_view hostport)> resolveUDPAddrHook = platform::resolveUdpAddr;
inline std::function<Result<uint16_t>()> allocateUDPPortHook = platform::allocateUdpPort;

// True when `name` is not empty and the system has a network interface of that name.
bool defaultInterfaceExists(const std::string& name);
// Through which the runtime tests whether the tunnel interface still exists.
inline std::function<bool(const std::string& name)> InterfaceExists = defaultInterfaceExists;

class Manager {
 public:
  struct Private {};  // construction goes through NewManagerDualStack
  explicit Manager(Private) {}
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Creates and configures the device. Once; on failure the caller closes the Manager.
  Status Setup();
  // An engine already starting for this interface and address, for Setup to take over
  // instead of starting one; one started for another is stopped by Setup, which then starts
  // its own.
  void UseEarlyDevice(std::shared_ptr<EarlyDevice> early);
  // Removes this interface's routes, stops the device, closes the configuration client.
  // Once; later calls return no error. May take a second or two (the engine's exit).
  Status Close();

  std::string InterfaceName() const;
  std::string GetPrivateKey() const;
  std::string GetPublicKey() const;
  int ListenPort() const;
  // Fixes the listen port now, as Setup does, and returns it.
  Result<int> ReserveListenPort();

  void SetControlPlaneIPs(const std::vector<std::string>& ips);
  std::vector<std::string> GetControlPlaneIPs() const;
  void SetExtraBypassIPs(const std::vector<std::string>& ips);
  // Moves the control-plane bypass host routes from the old list to newIPs.
  void UpdateControlPlaneBypassRoutes(const std::vector<std::string>& newIPs);
  // Puts every bypass host route on the current physical default gateway.
  void RefreshBypassRoutes();
  // Nothing needs preparing for STUN probes on this platform: no address, no error.
  Result<std::string> PrepareSTUNRoutes(const std::vector<std::string>& servers);

  // --- peers ---

  // Makes the device's peers equal `desired` (keyed by base64 public key) and reconciles
  // the routes.
  Status SyncPeers(const std::map<std::string, PeerConfig>& desired);
  // Forces fresh handshakes: removes every peer and adds the cached ones again.
  Status ResetPeers();
  // Removes every peer.
  Status Teardown();
  Result<Stats> GetStats();
  Result<std::vector<Peer>> GetPeers();
  // Changes one peer's endpoint only.
  Status UpdatePeerEndpoint(const std::string& pubkey, const std::string& endpoint);
  // Sends one datagram from the WireGuard listen port (hole punching).
  Status SendRawUDP(std::span<const uint8_t> payload, const std::string& target);
  // Reopens the engine's UDP socket after a network change.
  Status RebindSocket();
  // The engine's exit status when it ended by itself (its interface is gone with it); asking
  // reaps the ended engine. nullopt while it runs, before Setup and after Close.
  std::optional<int> EngineExited() const;

 private:
  friend Result<std::shared_ptr<Manager>> NewManagerDualStack(const std::string& iface, const std::string& privateKeyStr,
                                                               const std::string& addressCIDR,
                                                               const std::string& addressIPv6CIDR, int listenPort,
                                                               log::LoggerPtr logger);

  std::shared_ptr<userspaceDevice> device() const;
  // The device when it runs on the direct path (its configuration socket not open).
  platform::WgEngine* directEngine() const;
  Result<int> reserveListenPortLocked() REQUIRES(stateMu);
  std::vector<std::string> bypassIPs() const;
  std::map<std::string, PeerConfig> cachedPeers() const;
  void replaceCache(const std::map<std::string, PeerConfig>& desired);
  // Both fill the route sets for the route layer and, per peer key, the address its
  // endpoint resolved to.
  Status syncPeersViaClient(const std::map<std::string, PeerConfig>& desired, std::set<std::string>& desiredRoutes,
                            std::set<std::string>& existingRoutes, std::map<std::string, std::string>& endpointAddrs);
  Status syncPeersDirect(platform::WgEngine* engine, const std::map<std::string, PeerConfig>& desired,
                         std::set<std::string>& desiredRoutes, std::set<std::string>& existingRoutes,
                         std::map<std::string, std::string>& endpointAddrs);
  std::vector<Peer> peersFromCache() const;

  // Setup changes these while queries may already run on other tasks.
  mutable Mutex stateMu;
  std::string iface GUARDED_BY(stateMu);
  Key privateKey{};
  Addr addressIP;
  IPNet addressNet;
  Addr addressIPv6;       // invalid when absent
  IPNet addressNetIPv6;   // empty when absent
  std::unique_ptr<platform::uapi::Client> client;
  log::LoggerPtr logger;
  int listenPort GUARDED_BY(stateMu) = 0;
  std::shared_ptr<userspaceDevice> userspace GUARDED_BY(stateMu);
  std::shared_ptr<EarlyDevice> earlyDevice GUARDED_BY(stateMu);  // until Setup
  mutable SharedMutex peersMu;
  std::map<std::string, PeerConfig> configuredPeers GUARDED_BY(peersMu);
  std::atomic<bool> closeOnce{false};
  mutable SharedMutex cpMu;
  std::vector<std::string> controlPlaneIPs GUARDED_BY(cpMu);
  std::vector<std::string> extraBypassIPs GUARDED_BY(cpMu);
};

// Builds a Manager: parses (or, when empty, generates) the private key, the IPv4 tunnel CIDR
// and the optional IPv6 one, and opens the configuration client. listenPort 0 chooses one
// at Setup.
Result<std::shared_ptr<Manager>> NewManagerDualStack(const std::string& iface, const std::string& privateKeyStr,
                                                     const std::string& addressCIDR, const std::string& addressIPv6CIDR,
                                                     int listenPort, log::LoggerPtr logger);

}  // namespace torvane::wg
