// Record times under a wall clock past January 2038. The program stands in for
// the system library's clock_gettime, so that the trace library it loads reads
// the clock the way a device does once that date has passed: a 32-bit time_t
// cannot hold the time (the call fails with EOVERFLOW, as the system library's
// answers it then), while the 64-bit time interface still gives it.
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

// The moved wall clock: the epoch above plus the monotonic clock, so that it
// runs on like a real one.
int64_t moved_wall_ns()
{
    struct timespec m = {};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &m);
    return kWallSec * kNs + static_cast<int64_t>(m.tv_sec) * kNs + m.tv_nsec;
}

} // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec *ts) noexcept
{
    if (clock != CLOCK_REALTIME || !g_past_2038.load(std::memory_order_relaxed))
        return static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
#if __TIMESIZE == 32
    errno = EOVERFLOW;
    return -1;
#else
    int64_t ns = moved_wall_ns();
    ts->tv_sec = static_cast<time_t>(ns / kNs);
    ts->tv_nsec = static_cast<long>(ns % kNs);
    return 0;
#endif
}

#if __TIMESIZE == 32
// The 64-bit time interface of a 32-bit system library (little-endian layout:
// seconds, nanoseconds, padding), which code built with 64-bit time_t calls.
struct timespec64_layout {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t pad;
};

extern "C" __attribute__((visibility("default"))) int __clock_gettime64(clockid_t clock, timespec64_layout *ts) noexcept
{
    if (clock != CLOCK_REALTIME || !g_past_2038.load(std::memory_order_relaxed)) {
        // The kernel's 64-bit timespec has a 64-bit nanosecond field: its high
        // half lands on the padding, as 0.
        return static_cast<int>(syscall(SYS_clock_gettime64, clock, ts));
    }
    int64_t ns = moved_wall_ns();
    ts->tv_sec = ns / kNs;
    ts->tv_nsec = static_cast<int32_t>(ns % kNs);
    ts->pad = 0;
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
