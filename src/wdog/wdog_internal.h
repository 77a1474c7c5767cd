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

// Deletes the thread's CPU-time timer when it ends (its record stays), and
// switches the watchdog off in a forked child, which has no timer. Armed
// threads call it once their timer exists.
void watch_thread_exit(sw_wdog_state *s) noexcept;

// Notes that the calling thread's record names a timer of this process.
void timer_created() noexcept;

// Deletes the calling thread's CPU-time timer: 0, or the error. A forked
// child's record names a timer of its parent's, which the child does not
// have and whose number may meanwhile be that of another of the child's
// timers: it fails with EINVAL and deletes nothing.
int delete_timer(sw_wdog_state *s) noexcept;

// The calling thread's CPU time in nanoseconds. Async-signal-safe.
uint64_t thread_cpu_ns() noexcept;

// Starts a new slot of the calling thread: the count and the extension go back
// to 0, and the CPU time used is measured from now.
void new_slot(sw_wdog_state *s) noexcept;

// Counts a signal 26 of the calling thread into its slot and returns the
// count, which is also stored in hog_count: while armed, the whole periods of
// CPU time used since the slot began, plus one for each signal that was not
// the armed timer's (sent from elsewhere, or taken while switched off, when
// no CPU time is counted). A signal of the timer that finds the thread less
// than a period short of `threshold` brings the timer's next delivery forward
// to the moment it gets there. Async-signal-safe.
uint32_t count_signal(sw_wdog_state *s, bool from_timer, uint32_t threshold) noexcept;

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
