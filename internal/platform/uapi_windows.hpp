// The engine's pipe servers the configuration client trusts besides LocalSystem and
// Administrators: the engine processes this agent started itself (and the agent's own
// process). Windows-only; the engine start records its child here.
#pragma once

#include <cstdint>

namespace torvane::platform::uapi {

// Marks a process as an engine of ours for as long as it runs; forget it when it ends, so
// that a reused process id is not trusted.
void trustEngineProcess(uint32_t pid);
void forgetEngineProcess(uint32_t pid);

}  // namespace torvane::platform::uapi
