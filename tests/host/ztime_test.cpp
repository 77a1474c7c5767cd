#include <zorvo/ztime.h>

#include <gtest/gtest.h>

#include <time.h>

namespace {

uint64_t clock_msec()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

TEST(Ztime, IsTheMonotonicClockInMilliseconds)
{
    // Bracketed by the clock itself: a wrong unit or clock falls outside.
    for (int i = 0; i < 100; ++i) {
        uint64_t before = clock_msec();
        uint64_t t = timestamp_get_msec();
        uint64_t after = clock_msec();
        ASSERT_LE(before, t);
        ASSERT_LE(t, after);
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
    EXPECT_GE(later - first, 50u);
    EXPECT_LT(later - first, 10000u);
}

} // namespace
