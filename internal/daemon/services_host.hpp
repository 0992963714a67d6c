// What the Runtime reads of the computer's network and sets on the computer through other
// components: the network monitor's readings and watch, start at logon and tamper
// protection. NewRuntime fills each operation a caller left empty with the real one; tests
// give their own, so that none of them touches the machine's settings.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/chan.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::daemon {

// A watch of the computer's own network: a value arrives on every change of its addresses
// (or a wake from sleep), and the queue is closed once the context the watch was started
// with ends. `owner` keeps whatever feeds the queue alive until then.
struct networkWatch {
  Chan<bool> changes;
  std::shared_ptr<void> owner;
};

struct HostServices {
  // The computer's physical IPv4 networks (the LAN endpoint overrides compare gateway host
  // candidates against them).
  std::function<std::vector<platform::Prefix>()> physicalIPv4Nets;
  // Whether the computer has a network the tunnel can use, and why not.
  std::function<bool()> hasUsableNetwork;
  std::function<std::string()> usableNetworkReason;
  // Starts the watch a trusted-network pause waits on.
  std::function<networkWatch(const Context&, const log::LoggerPtr&, Clock&)> pauseNetworkWatch;
  // The host settings the device policy drives.
  std::function<Status(bool enabled)> setLaunchOnStartup;
  std::function<Status(const std::string& configDir, const std::string& stateDir)> protectFiles;
  std::function<Status(const std::string& configDir, const std::string& stateDir)> unprotectFiles;
  std::function<Status(const std::string& tamperProtection, const std::string& uninstallTokenHash)>
      writeTamperBackup;
};

// host with every empty operation replaced by the real one.
HostServices withRealHostServices(HostServices host);

}  // namespace torvane::daemon
