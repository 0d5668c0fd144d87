// Detached threads and a monotonic millisecond tick.
#ifndef CORE_MTHREAD_H
#define CORE_MTHREAD_H

#include <cstdint>

using mthread_routine = uint32_t (*)(void *data);

// Starts routine(data) on a new detached thread, which ends when the
// routine returns. Returns the thread's id (never 0), or 0 with a message
// when routine is null or the thread cannot be started.
uint64_t mthread_create(mthread_routine routine, void *data);

// Milliseconds from an arbitrary start; never decreases within the process.
// Safe for concurrent use by multiple threads.
uint64_t time_tick_ms();

#endif  // CORE_MTHREAD_H
