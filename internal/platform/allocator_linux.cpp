#include "internal/platform/allocator.hpp"

#include <malloc.h>

namespace torvane::platform {

namespace {
// The main arena and one more: threads that allocate at the same moment rarely contend for
// long in this agent, and the second arena takes those that do.
constexpr int kMaxArenas = 2;
// The library's own starting values, held: left alone, it raises both (up to 32 MiB) the
// first time a mapped block is freed, and from then on the large buffers of a sign-in or
// a configuration fetch come from the arenas, whose free tops then stay resident for the
// life of the process (about half a megabyte in the connected agent). Blocks this large
// are rare after start, so mapping each one costs next to nothing.
constexpr int kMmapThreshold = 128 * 1024;
constexpr int kTrimThreshold = 128 * 1024;
}  // namespace

void tuneAllocator() {
  ::mallopt(M_ARENA_MAX, kMaxArenas);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace torvane::platform
