#include <zorvo/ztime.h>

#include <gtest/gtest.h>

#include <time.h>

namespace {

uint64_t clock_msec(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

TEST(Ztime, IsTheMonotonicClockInMillisecondsAsOfTheLastTick)
{
    // Bracketed by the coarse clock, and a few ticks at most behind the
    // precise one (a tickless kernel may update it late): a wrong unit or
    // clock falls far outside.
    const uint64_t lag_ms = 50;
    for (int i = 0; i < 100; ++i) {
        uint64_t precise_before = clock_msec(CLOCK_MONOTONIC);
        uint64_t before = clock_msec(CLOCK_MONOTONIC_COARSE);
        uint64_t t = timestamp_get_msec();
        uint64_t after = clock_msec(CLOCK_MONOTONIC_COARSE);
        uint64_t precise_after = clock_msec(CLOCK_MONOTONIC);
        ASSERT_LE(before, t);
        ASSERT_LE(t, after);
        ASSERT_LE(t, precise_after);
        ASSERT_GE(t + lag_ms, precise_before);
    }
}

TEST(Ztime, NeverGoesBackAndFollowsRealTime)
{
    uint64_t first = timestamp_get_msec();
    uint64_t prev = first;
    for (int i = 0; i < 100000; ++i) {
        uint64_t t = timestamp_get_msec();
        ASSERT_GE(t, prev);
        prev = t;
    }
    struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    uint64_t later = timestamp_get_msec();
    EXPECT_GE(later - first, 40u); // both stamps may lag their moment by a tick
    EXPECT_LT(later - first, 10000u);
}

} // namespace
