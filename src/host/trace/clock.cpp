/*
 * Picks the source of record times and ties it to the monotonic and real-time clocks through the
 * file header. calibrate_clock() must settle g_clock_ticks before it calls time_pair(), because
 * now() follows that flag. Base times read earlier would be in the wrong unit.
 */
#include "clock.h"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace ztr {

constinit bool g_clock_ticks = false;

namespace {

#if defined(__x86_64__)
// Only an invariant TSC runs at one rate on every core and in every power state.
bool tsc_is_invariant() noexcept
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The first query returns the highest extended leaf, which must reach the one holding the
    // invariant bit.
    if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000007u)
        return false;
    __get_cpuid(0x80000007u, &a, &b, &c, &d);
    return (d >> 8) & 1u;
}

// Counter ticks per second, measured over about a millisecond against the clock.
uint64_t measure_tsc_rate() noexcept
{
    uint64_t m0 = monotonic_ns();
    uint64_t t0 = __rdtsc();
    uint64_t m1, t1;
    do {
        m1 = monotonic_ns();
        t1 = __rdtsc();
    } while (m1 - m0 < 1000000u);
    // 3,000,000 ticks in 1,000,000 ns give 3,000,000,000 per second; the 128-bit product cannot
    // overflow.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(t1 - t0) * 1000000000u / (m1 - m0));
}
#endif

} // namespace

bool time_pair(uint64_t *time, uint64_t *mono_ns) noexcept
{
    uint64_t best = UINT64_MAX;
    for (int round = 0; round < 4 && best > 20000; ++round) {
        uint64_t m0 = monotonic_ns();
        uint64_t t = now();
        uint64_t m1 = monotonic_ns();
        // The narrowest of up to four rounds is kept, so both outputs are set even when the result
        // is false.
        if (m1 - m0 < best) {
            best = m1 - m0;
            *time = t;
            *mono_ns = m0 + (m1 - m0) / 2;
        }
    }
    return best <= 20000;
}

void calibrate_clock(ztr_file_header *hdr) noexcept
{
    hdr->clock = ZTR_CLOCK_MONOTONIC;
    hdr->ticks_per_sec = 1000000000u;
#if defined(__x86_64__)
    if (tsc_is_invariant()) {
        uint64_t rate = measure_tsc_rate();
        if (rate > 0) {
            hdr->clock = ZTR_CLOCK_TICKS;
            hdr->ticks_per_sec = rate;
            g_clock_ticks = true;
        }
    }
#endif
    time_pair(&hdr->base_time, &hdr->base_mono_ns);
    // Steps real time back to the base moment: real 10,000 at monotonic 700 with base 500 gives
    // 9,800.
    hdr->base_real_ns = realtime_ns() - (monotonic_ns() - hdr->base_mono_ns);
}

} // namespace ztr
