#include "internal/platform/allocator.hpp"

namespace torvane::platform {

// The arenas being capped are glibc's; the Windows heap the C runtime allocates from keeps no
// per-thread arenas (its low-fragmentation front end serves all threads from shared buckets),
// so there is nothing to cap and the call leaves the allocator as it is.
void limitAllocatorArenas() {}

}  // namespace torvane::platform
