#include "internal/platform/allocator.hpp"

#include <malloc.h>

namespace torvane::platform {

namespace {
// The main arena and one more: threads that allocate at the same moment rarely contend for
// long in this agent, and the second arena takes those that do.
constexpr int kMaxArenas = 2;
}  // namespace

void limitAllocatorArenas() { ::mallopt(M_ARENA_MAX, kMaxArenas); }

}  // namespace torvane::platform
