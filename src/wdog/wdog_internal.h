// What the watchdog's files share: the calling thread's record, its fields as
// the thread and its own signal handler both see them, and the trace module.
#ifndef ZORVO_SRC_WDOG_WDOG_INTERNAL_H
#define ZORVO_SRC_WDOG_WDOG_INTERNAL_H

#include <zorvo/wdog.h>

#include <cstdint>

namespace wdog {

// The calling thread's record, made on first use (a failed allocation ends
// the process). Not for signal context.
sw_wdog_state *state() noexcept;

// The calling thread's record, or null while it has none. Async-signal-safe.
sw_wdog_state *current() noexcept;

// Deletes the thread's CPU-time timer when it ends (its record stays). Armed
// threads call it once their timer exists.
void watch_thread_exit(sw_wdog_state *s) noexcept;

// Notes that the calling thread's record names a timer of this process.
void timer_created() noexcept;

// Deletes the calling thread's CPU-time timer: 0, or the error. A forked
// child's record names a timer of its parent's, which the child does not
// have and whose number may meanwhile be that of another of the child's
// timers: it fails with EINVAL and deletes nothing.
int delete_timer(sw_wdog_state *s) noexcept;

// The trace module "sw_wdog", registered on first use.
uint16_t trace_module() noexcept;

// A field that the thread writes and its own signal handler reads or writes:
// whole-word accesses that the compiler neither tears nor caches. Relaxed
// order is enough: both sides run on the same thread.
template <class T> inline T load(const T &field) noexcept
{
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

template <class T> inline void store(T &field, T value) noexcept
{
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

} // namespace wdog

#endif
