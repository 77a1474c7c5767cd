// Time stamps: milliseconds of the monotonic clock.
#include <zorvo/ztime.h>

#include <time.h>

extern "C" uint64_t timestamp_get_msec(void) noexcept
{
    struct timespec ts;
    // CLOCK_MONOTONIC cannot fail on Linux; 0 keeps the contract if it ever did.
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
