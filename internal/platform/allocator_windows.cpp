#include "internal/platform/allocator.hpp"

namespace torvane::platform {

// The arenas and thresholds being set are glibc's; the Windows heap the C runtime allocates
// from keeps no per-thread arenas (its low-fragmentation front end serves all threads from
// shared buckets) and decommits free memory itself, so the call leaves it as it is.
void tuneAllocator() {}

}  // namespace torvane::platform
