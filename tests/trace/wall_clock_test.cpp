// Record times under a wall clock past January 2038. The program stands in for
// the system library's clock_gettime, so that the trace library it loads reads
// the clock the way a device does once that date has passed: a 32-bit time_t
// cannot hold the time (the call fails with EOVERFLOW, as the system library
// answers it then), while the 64-bit time interface still gives it.
//
// A 32-bit system library has both entry points: clock_gettime for 32-bit
// time_t and __clock_gettime64, which the headers substitute for clock_gettime
// in code built with 64-bit time_t. Both are replaced here under their own
// names, with the layouts of their own timespec, whichever time_t this file is
// built with: a stand-in for only the name that this file's time_t selects
// would leave a library built the other way on the true clock.
#include "process.h"
#include "recorder_fixture.h"
#include "ztrace_rt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int64_t kNs = 1000000000;
constexpr int64_t kWallSec = 2208988800; // 2040-01-01T00:00:00Z

// Set in the recording child only: the test runner keeps the true clock.
std::atomic<bool> g_past_2038{false};

bool moved(clockid_t clock)
{
    return clock == CLOCK_REALTIME && g_past_2038.load(std::memory_order_relaxed);
}

#if __TIMESIZE == 32
// The 32-bit system library's two timespec layouts (little-endian: seconds,
// nanoseconds, padding). The kernel's 64-bit timespec has a 64-bit nanosecond
// field: its high half lands on the padding, as 0.
struct timespec32_layout {
    int32_t tv_sec;
    int32_t tv_nsec;
};
struct timespec64_layout {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t pad;
};

int64_t monotonic_ns()
{
    timespec64_layout m = {};
    syscall(SYS_clock_gettime64, CLOCK_MONOTONIC, &m);
    return m.tv_sec * kNs + m.tv_nsec;
}
#else
int64_t monotonic_ns()
{
    struct timespec m = {};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &m);
    return static_cast<int64_t>(m.tv_sec) * kNs + m.tv_nsec;
}
#endif

// The moved wall clock: the epoch above plus the monotonic clock, so that it
// runs on like a real one.
int64_t moved_wall_ns()
{
    return kWallSec * kNs + monotonic_ns();
}

} // namespace

#if __TIMESIZE == 32
extern "C" __attribute__((visibility("default"))) int
clock_gettime_time32(clockid_t clock, timespec32_layout *ts) noexcept __asm__("clock_gettime");
extern "C" __attribute__((visibility("default"))) int
clock_gettime_time64(clockid_t clock, timespec64_layout *ts) noexcept __asm__("__clock_gettime64");

extern "C" int clock_gettime_time32(clockid_t clock, timespec32_layout *ts) noexcept
{
    if (!moved(clock))
        return static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
    errno = EOVERFLOW;
    return -1;
}

extern "C" int clock_gettime_time64(clockid_t clock, timespec64_layout *ts) noexcept
{
    if (!moved(clock))
        return static_cast<int>(syscall(SYS_clock_gettime64, clock, ts));
    int64_t ns = moved_wall_ns();
    ts->tv_sec = ns / kNs;
    ts->tv_nsec = static_cast<int32_t>(ns % kNs);
    ts->pad = 0;
    return 0;
}
#else
extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock, struct timespec *ts) noexcept
{
    if (!moved(clock))
        return static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
    int64_t ns = moved_wall_ns();
    ts->tv_sec = static_cast<time_t>(ns / kNs);
    ts->tv_nsec = static_cast<long>(ns % kNs);
    return 0;
}
#endif

namespace {

using WallClock = ztest::RecorderTest;

TEST_F(WallClock, RecordTimesPast2038)
{
    int status = record([] {
        g_past_2038.store(true, std::memory_order_relaxed);
        zt_rt_NUM(1);
        zt_rt_NUM(2);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::vector<ztest::Decoded> got = messages();
    ASSERT_EQ(got.size(), 2u);
    for (const auto &m : got) {
        long long ts = ztest::json_number(m.json, "ts_ns");
        // The wall clock's epoch plus an uptime of less than ten years.
        EXPECT_GE(ts, kWallSec * kNs) << m.json;
        EXPECT_LT(ts, (kWallSec + 10 * 366 * 86400LL) * kNs) << m.json;
    }
}

} // namespace
