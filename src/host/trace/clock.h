// Time stamps of trace records: the processor's counter where it is invariant
// (x86-64 TSC), CLOCK_MONOTONIC elsewhere. The counter's rate is taken from
// the processor where it states it; otherwise the file keeps (counter,
// CLOCK_MONOTONIC) pairs a growing span apart and the decoder derives the rate.
#ifndef ZORVO_SRC_HOST_TRACE_CLOCK_H
#define ZORVO_SRC_HOST_TRACE_CLOCK_H

#include "ztr_file.h"

#include <cstdint>
#include <ctime>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace ztr {

inline uint64_t monotonic_ns() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

inline uint64_t realtime_ns() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Set by choose_clock() before the state is published.
extern constinit bool g_clock_ticks;
// Whether the inline emit path may run: the counter is the clock and its rate
// needs no more pairs (see refine_clock). Read and written relaxed.
extern constinit bool g_clock_settled;

inline uint64_t now() noexcept
{
#if defined(__x86_64__)
    if (g_clock_ticks)
        return __rdtsc();
#endif
    return monotonic_ns();
}

// Whether the inline emit path may take its time from fast_now(): on x86-64
// only when the counter is the clock, and the inline path then makes no call.
inline bool fast_clock() noexcept
{
#if defined(__x86_64__)
    return __atomic_load_n(&g_clock_settled, __ATOMIC_RELAXED);
#else
    return true;
#endif
}

inline uint64_t fast_now() noexcept
{
#if defined(__x86_64__)
    return __rdtsc();
#else
    return monotonic_ns();
#endif
}

// A record time and CLOCK_MONOTONIC read at one moment. A pair that something
// (a signal handler) split is read again; true when the two are within 20 us.
bool time_pair(uint64_t *time, uint64_t *mono_ns) noexcept;

// Chooses the clock and fills the header's clock fields, without waiting.
// *refine_at is the counter reading at which refine_clock() is to write the
// first rate pair; 0 when the file needs none.
void choose_clock(ztr_file_header *hdr, uint64_t *refine_at) noexcept;

// Where the counter's rate is unknown, the general emit path calls this: once
// the counter passes *refine_at, a rate pair is written and the next one is
// due at twice the file's age. All emits take the general path until the pairs
// span a second, long enough for the decoder's rate; then the inline path
// takes over, and the general path's emits go on refining.
inline void refine_clock(ztr_file_header *hdr, uint64_t *refine_at) noexcept;
void refine_clock_now(ztr_file_header *hdr, uint64_t *refine_at) noexcept;

inline void refine_clock(ztr_file_header *hdr, uint64_t *refine_at) noexcept
{
    if (__atomic_load_n(refine_at, __ATOMIC_RELAXED) != 0) [[unlikely]]
        refine_clock_now(hdr, refine_at);
}

} // namespace ztr

#endif
