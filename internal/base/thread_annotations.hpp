// Clang's thread-safety attributes under short names, so that a field says which lock guards
// it and a function which locks it needs or takes, and clang's -Wthread-safety checks every
// access (scripts/test runs that pass). Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define TORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TORVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TORVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TORVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TORVANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TORVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TORVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TORVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TORVANE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TORVANE_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TORVANE_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TORVANE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
