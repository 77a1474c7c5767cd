// Time stamps: milliseconds of the monotonic clock.
#include <zorvo/ztime.h>

#include <time.h>

// The coarse clock is the monotonic clock as of the last tick: millisecond
// stamps need no finer reading, and it costs a few loads in the vDSO where the
// precise one reads the cycle counter. The watchdog reads it on every pass of
// every event loop.
extern "C" uint64_t timestamp_get_msec(void) noexcept
{
    struct timespec ts;
    // Neither clock can fail on Linux; 0 keeps the contract if it ever did.
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
