// The C library's memory allocator, set for a long-running service whose tens of threads
// are mostly asleep.
#pragma once

namespace torvane::platform {

// Caps the allocator's arenas and fixes the sizes at which it maps blocks of their own and
// gives a heap's free top back. By default it gives a thread an arena of its own whenever
// two threads allocate at once, up to eight per core, and each arena keeps its own free
// memory resident: in the agent most of them hold a few pages each for threads that wake
// once a second. Called first thing in main, before any thread starts.
void tuneAllocator();

}  // namespace torvane::platform
