// What the engine handle asks of the system it runs on: how the engine program is called and
// started, what it leaves behind, and how a datagram leaves from its UDP port.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/wgengine.hpp"

namespace torvane::platform::engine {

// The engine program's name, looked up in PATH when the options name none.
extern const std::string_view kProgram;
// How often a start looks whether the engine answers yet.
extern const Duration kPollInterval;

// The engine's arguments and start options for iface.
std::vector<std::string> arguments(const std::string& iface);
process::Child::SpawnOptions spawnOptions(const WgEngineOptions& opts);

// Told of the engine's process once it runs, and once it has gone or is given up on.
void adopt(uint32_t pid);
void release(uint32_t pid);
// After the engine stopped: clears what a killed engine leaves at its endpoint.
void sweepEndpoint(const std::string& endpoint);

// One datagram from the engine's UDP port; `listenPort` asks the engine for that port.
Status sendFromEnginePort(const std::function<Result<int>()>& listenPort, const AddrPort& target,
                          std::span<const uint8_t> payload);

}  // namespace torvane::platform::engine
