// Time stamps of trace records: the processor's counter where it is invariant
// (x86-64 TSC), calibrated once against CLOCK_MONOTONIC; the clock itself elsewhere.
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

// Set once by calibrate_clock() before the state is published.
extern constinit bool g_clock_ticks;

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
    return g_clock_ticks;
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

// Chooses the clock, measures the counter's rate and fills the header's clock fields.
void calibrate_clock(ztr_file_header *hdr) noexcept;

} // namespace ztr

#endif
