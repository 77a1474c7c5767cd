// The per-thread CPU watchdog with real threads and real CPU time: short
// periods and small limits, so that every expiry costs well under a second of
// CPU. Behaviour that ends the process runs in a child.
#include "wdog_support.h"

#include <zorvo/talloc.h>
#include <zorvo/ztime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>

namespace {

using ztest::aborted;
using ztest::exited_cleanly;
using ztest::run_wdog_child;
using ztest::send_wdog_signal;
using ztest::spin_cpu_ms;
using ztest::wdog_texts;

// Sets up the calling thread's watchdog on a loop of its own.
void *initialize_on_new_loop()
{
    void *ctx = evloop_create();
    WDOG_REQUIRE(ctx != nullptr);
    WDOG_REQUIRE(sw_wdog_initialize(ctx) == 1);
    return ctx;
}

TEST(WdogSettings, OutOfRangeValuesAndTextsGiveTheDefaults)
{
    struct Case {
        const char *timer, *limit;
        const char *period_ns; // as message 8 shows it
        unsigned expect_limit;
    };
    const char *longest = sizeof(long) == 4 ? "4294967295" : "5000000000";
    const std::vector<Case> cases = {
        {nullptr, nullptr, "1000000000", 20},
        {"9", "0", "1000000000", 20},
        {"10", "1", "10000000", 1},
        {"5000", "400", longest, 400},
        {"5001", "401", "1000000000", 20},
        {"-20", "-1", "1000000000", 20},
        {"abc", "x7", "1000000000", 20},
        {"", "", "1000000000", 20},
        {"12ms", "3 periods", "12000000", 3},
        {"4294967306", "4294967297", "1000000000", 20}, // would wrap into range as 32-bit
    };
    ztest::ChildEnd end = run_wdog_child({}, [&] {
        for (const Case &c : cases) {
            c.timer ? setenv("SW_WDOG_CPUHOG_TIMER", c.timer, 1) : unsetenv("SW_WDOG_CPUHOG_TIMER");
            c.limit ? setenv("SW_WDOG_CPUHOG_LIMIT", c.limit, 1) : unsetenv("SW_WDOG_CPUHOG_LIMIT");
            WDOG_REQUIRE(sw_wdog_arm() == 1);
            WDOG_REQUIRE(sw_wdog_running() == 1);
        }
    });
    ASSERT_TRUE(exited_cleanly(end)) << end.status;

    std::vector<std::string> timers, limits, periods;
    for (const Case &c : cases) {
        if (c.timer)
            timers.push_back(std::string("SW_WDOG: CPUHOG timer ") + c.timer + " msec");
        if (c.limit)
            limits.push_back(std::string("SW_WDOG: CPUHOG limit ") + c.limit + " msec");
        periods.push_back(std::string("SW_WDOG: CPUHOG timer set ") + c.period_ns + " nsec, limit " +
                          std::to_string(c.expect_limit));
    }
    EXPECT_EQ(wdog_texts(end.trace, 6), timers);
    EXPECT_EQ(wdog_texts(end.trace, 7), limits);
    EXPECT_EQ(wdog_texts(end.trace, 8), periods);
}

TEST(WdogExpiry, SpinningThreadEndsTheProcessAfterTheLimit)
{
    ztest::ChildEnd end = run_wdog_child({{"SW_WDOG_CPUHOG_TIMER", "50"}, {"SW_WDOG_CPUHOG_LIMIT", "2"}}, [] {
        std::thread spinner([] {
            initialize_on_new_loop();
            spin_cpu_ms(3000); // far beyond the 100 ms the watchdog allows
        });
        spinner.join();
    });
    ASSERT_TRUE(aborted(end)) << end.status;
    std::vector<std::string> expired = wdog_texts(end.trace, 17);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_TRUE(expired[0].starts_with("SW_WDOG: expired - last updated ")) << expired[0];
    EXPECT_TRUE(ztest::reports_spun_count(expired[0], 2)) << expired[0];
    EXPECT_EQ(end.trace.back().module, "sw_wdog");
    EXPECT_EQ(end.trace.back().index, 17);
    EXPECT_EQ(end.trace.back().level, 0);
}

TEST(WdogExpiry, SleepingOrBlockedThreadNeverExpires)
{
    ztest::ChildEnd end = run_wdog_child({{"SW_WDOG_CPUHOG_TIMER", "10"}, {"SW_WDOG_CPUHOG_LIMIT", "2"}}, [] {
        std::thread waiter([] {
            initialize_on_new_loop();
            int fds[2];
            WDOG_REQUIRE(pipe(fds) == 0);
            struct pollfd p = {fds[0], POLLIN, 0};
            WDOG_REQUIRE(poll(&p, 1, 300) == 0); // blocked in a system call
            usleep(200 * 1000);
            WDOG_REQUIRE(sw_wdog_running() == 1);
        });
        waiter.join();
    });
    EXPECT_TRUE(exited_cleanly(end)) << end.status;
    EXPECT_TRUE(wdog_texts(end.trace, 17).empty());
}

TEST(WdogExpiry, RestartsKeepASpinningThreadAlive)
{
    ztest::ChildEnd end = run_wdog_child({{"SW_WDOG_CPUHOG_TIMER", "10"}, {"SW_WDOG_CPUHOG_LIMIT", "3"}}, [] {
        initialize_on_new_loop();
        // 200 ms of CPU, seven times what the limit allows without a restart.
        for (int i = 0; i < 40; ++i) {
            spin_cpu_ms(5);
            sw_wdog_restart();
        }
    });
    EXPECT_TRUE(exited_cleanly(end)) << end.status;
    EXPECT_TRUE(wdog_texts(end.trace, 17).empty());
}

TEST(WdogExpiry, ExtensionsCountWholeSecondsWhateverThePeriod)
{
    struct Case {
        std::vector<uint32_t> extensions;
        bool restart_after;
        uint32_t expires_at;
    };
    // Limit 2 with 50 ms periods: each started second of extension is one
    // period more.
    const std::vector<Case> cases = {
        {{}, false, 2},     {{1}, false, 3},          {{1000}, false, 3},    {{1001}, false, 4},
        {{600, 600}, false, 4}, {{5000}, true, 2}, // a restart clears the extension
    };
    for (const Case &c : cases) {
        ztest::ChildEnd end =
            run_wdog_child({{"SW_WDOG_CPUHOG_TIMER", "50"}, {"SW_WDOG_CPUHOG_LIMIT", "2"}}, [&] {
                initialize_on_new_loop();
                for (uint32_t ms : c.extensions)
                    sw_wdog_extend_current_slot(ms);
                if (c.restart_after)
                    sw_wdog_restart();
                spin_cpu_ms(3000);
            });
        ASSERT_TRUE(aborted(end)) << end.status;
        std::vector<std::string> expired = wdog_texts(end.trace, 17);
        ASSERT_EQ(expired.size(), 1u);
        EXPECT_TRUE(ztest::reports_spun_count(expired[0], c.expires_at))
            << expired[0] << " after extensions of " << c.extensions.size();
    }
}

TEST(WdogExpiry, SignalFromElsewhereCountsLikeAPeriod)
{
    // Periods of 5 s of CPU never elapse here: only the sent signals count.
    ztest::ChildEnd end = run_wdog_child({{"SW_WDOG_CPUHOG_TIMER", "5000"}, {"SW_WDOG_CPUHOG_LIMIT", "3"}}, [] {
        initialize_on_new_loop();
        send_wdog_signal();
        send_wdog_signal();
        sw_wdog_restart();
        send_wdog_signal();
        send_wdog_signal();
        WDOG_REQUIRE(sw_wdog_running() == 1); // two of three since the restart
        send_wdog_signal();
        _exit(3); // not reached
    });
    ASSERT_TRUE(aborted(end)) << end.status;
    std::vector<std::string> expired = wdog_texts(end.trace, 17);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_TRUE(expired[0].ends_with(ztest::expiry_count(3))) << expired[0];
}

// Stamps of the library's millisecond clock that a child leaves its parent.
struct RestartStamps {
    std::atomic<uint64_t> before_restart{0}, at_abort{0};
};
RestartStamps *g_stamps;

void stamp_abort(int)
{
    g_stamps->at_abort.store(timestamp_get_msec());
    signal(SIGABRT, SIG_DFL); // abort() raises it again
}

TEST(WdogExpiry, TimeIsMeasuredFromTheLastRestart)
{
    void *page = mmap(nullptr, sizeof(RestartStamps), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    g_stamps = new (page) RestartStamps;
    ztest::ChildEnd end = run_wdog_child({{"SW_WDOG_CPUHOG_TIMER", "10"}, {"SW_WDOG_CPUHOG_LIMIT", "3"}}, [] {
        initialize_on_new_loop();
        signal(SIGABRT, stamp_abort);
        usleep(500 * 1000); // far more than lies between the report and the abort
        g_stamps->before_restart.store(timestamp_get_msec());
        sw_wdog_restart();
        usleep(200 * 1000);
        spin_cpu_ms(3000);
    });
    ASSERT_TRUE(aborted(end)) << end.status;
    std::vector<std::string> expired = wdog_texts(end.trace, 17);
    ASSERT_EQ(expired.size(), 1u);
    const std::string prefix = "SW_WDOG: expired - last updated ";
    unsigned long ms = std::stoul(expired[0].substr(prefix.size()));
    // However late a loaded machine ran the child, the report came between
    // the restart and the abort; counted from the arming, it would be later.
    uint64_t before_restart = g_stamps->before_restart.load(), at_abort = g_stamps->at_abort.load();
    munmap(page, sizeof(RestartStamps));
    ASSERT_NE(at_abort, 0u);
    EXPECT_GE(ms, 200u) << expired[0];
    EXPECT_LE(ms, at_abort - before_restart) << expired[0] << " (not since the arming)";
}

// The thread's CPU time when it restarted and when the watchdog aborted it.
struct CpuStamps {
    std::atomic<uint64_t> at_restart_us{0}, at_abort_us{0};
};
CpuStamps *g_cpu;

void stamp_abort_cpu(int)
{
    g_cpu->at_abort_us.store(ztest::thread_cpu_us());
    signal(SIGABRT, SIG_DFL);
}

// The timer's periods run from its arming; a restart late in one leaves the
// timer's next delivery almost a period short of the thread's limit, and the
// one after it well past. A hog is caught as it reaches its limit all the
// same: here 2 s of CPU after its restart, not the 3 s of the next period.
TEST(WdogExpiry, HogIsCaughtAtItsLimitWhateverTheTimersPhase)
{
    void *page = mmap(nullptr, sizeof(CpuStamps), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    g_cpu = new (page) CpuStamps;
    ztest::ChildEnd end = run_wdog_child({{"SW_WDOG_CPUHOG_TIMER", "2000"}, {"SW_WDOG_CPUHOG_LIMIT", "1"}}, [] {
        initialize_on_new_loop();
        signal(SIGABRT, stamp_abort_cpu);
        spin_cpu_ms(1000);
        g_cpu->at_restart_us.store(ztest::thread_cpu_us());
        sw_wdog_restart();
        spin_cpu_ms(5000);
    });
    uint64_t restart = g_cpu->at_restart_us.load(), abort_at = g_cpu->at_abort_us.load();
    munmap(page, sizeof(CpuStamps));
    ASSERT_TRUE(aborted(end)) << end.status;
    ASSERT_NE(abort_at, 0u);
    uint64_t used_ms = (abort_at - restart) / 1000;
    EXPECT_GE(used_ms, 2000u);
    EXPECT_LT(used_ms, 2500u); // the kernel's tick, not a period
    std::vector<std::string> expired = wdog_texts(end.trace, 17);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_TRUE(expired[0].ends_with(ztest::expiry_count(1))) << expired[0];
}

// A signal 26 that reaches a thread without a record, or with a record that
// was never armed, changes nothing there and makes no record.
TEST(WdogHandler, ThreadsNeverArmedIgnoreTheSignal)
{
    ztest::ChildEnd end = run_wdog_child({{"SW_WDOG_CPUHOG_TIMER", "5000"}, {"SW_WDOG_CPUHOG_LIMIT", "1"}}, [] {
        initialize_on_new_loop(); // installs the handler for the process
        size_t live = tracked_alloc_live("zorvo");
        std::thread([] {
            send_wdog_signal();
            send_wdog_signal();
        }).join();
        WDOG_REQUIRE(tracked_alloc_live("zorvo") == live);
        std::thread([] {
            WDOG_REQUIRE(sw_wdog_running() == 0); // makes the record
            send_wdog_signal();
            send_wdog_signal();
        }).join();
        // The record outlives its thread.
        WDOG_REQUIRE(tracked_alloc_live("zorvo") == live + 1);
    });
    EXPECT_TRUE(exited_cleanly(end)) << end.status;
    EXPECT_EQ(ztest::wdog_indices(end.trace), (std::vector<int>{6, 7, 8}));
}

TEST(WdogHandler, SignalWhileSwitchedOffIsReportedWithABacktraceAndCounted)
{
    auto in_block = [](const char *, uint64_t, uint32_t) -> int32_t {
        send_wdog_signal();
        sw_wdog_signal_handler(SIGVTALRM, nullptr, nullptr); // no signal information
        return 0;
    };
    // Limit 3: the two signals while off do not expire.
    ztest::ChildEnd end = run_wdog_child(
        {{"SW_WDOG_CPUHOG_TIMER", "5000"}, {"SW_WDOG_CPUHOG_LIMIT", "3"}},
        [&] {
            initialize_on_new_loop();
            sw_wdog_disable_block(in_block, 0, 0, "bulk load");
        },
        true);
    ASSERT_TRUE(exited_cleanly(end)) << end.status;
    std::vector<ztest::TracedMessage> reports;
    for (size_t i = 0; i < end.trace.size(); ++i) {
        const ztest::TracedMessage &m = end.trace[i];
        if (ztest::is_wdog(m) && (m.index == 15 || m.index == 16)) {
            EXPECT_EQ(m.level, 3);
            EXPECT_EQ(m.flags, 4);
            ASSERT_LT(i + 1, end.trace.size());
            EXPECT_EQ(end.trace[i + 1].text, "<backtrace>");
            EXPECT_EQ(end.trace[i + 1].module, "sw_wdog");
            EXPECT_EQ(end.trace[i + 1].level, 3);
            reports.push_back(m);
        }
    }
    ASSERT_EQ(reports.size(), 2u);
    const std::string from = "Watchdog signal received in disabled state. From proc ";
    EXPECT_TRUE(reports[0].text.starts_with(from)) << reports[0].text;
    EXPECT_TRUE(reports[0].text.ends_with(" code " + std::to_string(SI_TKILL))) << reports[0].text;
    EXPECT_EQ(reports[1].text, "Watchdog signal received in disabled state. No signal info");
}

TEST(WdogHandler, SignalWhileSwitchedOffExpiresAtLimitOne)
{
    auto in_block = [](const char *, uint64_t, uint32_t) -> int32_t {
        send_wdog_signal();
        _exit(3); // not reached
    };
    ztest::ChildEnd end = run_wdog_child({{"SW_WDOG_CPUHOG_TIMER", "5000"}, {"SW_WDOG_CPUHOG_LIMIT", "1"}}, [&] {
        initialize_on_new_loop();
        sw_wdog_disable_block(in_block, 0, 0, "bulk load");
    });
    ASSERT_TRUE(aborted(end)) << end.status;
    EXPECT_EQ(ztest::wdog_indices(end.trace), (std::vector<int>{6, 7, 8, 2, 15, 17}));
}

// Without an auxiliary CPU-hog function the loop gets one report timer that
// fires every second, also when the thread is set up on it twice.
TEST(WdogReport, OneReportTimerPerLoop)
{
    ztest::ChildEnd end = run_wdog_child({{"SW_WDOG_CPUHOG_TIMER", "5000"}}, [] {
        void *ctx = initialize_on_new_loop();
        WDOG_REQUIRE(sw_wdog_initialize(ctx) == 1);
        int ran = evloop_run_once(ctx, 1500); // the first report is due after a second
        usleep(50 * 1000);
        ran += evloop_run_once(ctx, 0);
        WDOG_REQUIRE(ran == 1);
    });
    EXPECT_TRUE(exited_cleanly(end)) << end.status;
}

std::atomic<int> g_aux_calls{0};
std::atomic<uint32_t> g_aux_timer{0}, g_aux_limit{0};

// With an auxiliary function there is no report timer, and a period outside
// any dispatch goes to that function; one inside a dispatch to the callback.
TEST(WdogReport, AuxiliaryFunctionTakesPeriodsOutsideDispatches)
{
    ztest::ChildEnd end = run_wdog_child({{"SW_WDOG_CPUHOG_TIMER", "5000"}, {"SW_WDOG_CPUHOG_LIMIT", "7"}}, [] {
        evloop_set_aux_cpuhog_fn([](uint32_t timer_ms, uint32_t limit) {
            g_aux_calls.fetch_add(1);
            g_aux_timer.store(timer_ms);
            g_aux_limit.store(limit);
        });
        void *ctx = initialize_on_new_loop();
        WDOG_REQUIRE(evloop_run_once(ctx, 1200) == 0); // nothing to run
        send_wdog_signal();
        WDOG_REQUIRE(g_aux_calls.load() == 1 && g_aux_timer.load() == 5000 && g_aux_limit.load() == 7);
        evloop_set_timer(
            ctx, [](void *, void *, uint32_t, uint32_t, uint32_t, uint32_t) { send_wdog_signal(); }, nullptr,
            evloop_now_time(), evloop_cons_time(0, 0), nullptr, "dispatch");
        int ran = 0;
        for (int pass = 0; pass < 100 && ran == 0; ++pass)
            ran += evloop_run_once(ctx, 10);
        WDOG_REQUIRE(ran == 1 && g_aux_calls.load() == 1);
    });
    EXPECT_TRUE(exited_cleanly(end)) << end.status;
}

// Each live CPU-time timer holds a queued-signal slot of the user's: a thread
// that ends must not leave its timer behind.
TEST(WdogTimer, EndedThreadsLeaveNoTimer)
{
    ztest::ChildEnd end = run_wdog_child({{"SW_WDOG_CPUHOG_TIMER", "1000"}}, [] {
        int before = ztest::posix_timers();
        size_t live = tracked_alloc_live("zorvo");
        for (int i = 0; i < 20; ++i) {
            std::thread([before] {
                void *ctx = initialize_on_new_loop();
                WDOG_REQUIRE(ztest::posix_timers() == before + 1);
                sw_wdog_initialize(ctx); // replaces the timer, keeps one
                WDOG_REQUIRE(ztest::posix_timers() == before + 1);
            }).join();
        }
        WDOG_REQUIRE(ztest::posix_timers() == before);
        WDOG_REQUIRE(tracked_alloc_live("zorvo") >= live + 20); // records stay
    });
    EXPECT_TRUE(exited_cleanly(end)) << end.status;
}

TEST(WdogTimer, TimerThatCannotBeCreatedEndsTheProcessAfterRetries)
{
    // No queued-signal slot at all: timer_create fails with EAGAIN, is tried
    // four times a second apart, then gives up.
    auto start = std::chrono::steady_clock::now();
    ztest::ChildEnd end = run_wdog_child({}, [] {
        struct rlimit none = {0, 0};
        WDOG_REQUIRE(setrlimit(RLIMIT_SIGPENDING, &none) == 0);
        sw_wdog_arm();
        _exit(3); // not reached
    });
    ASSERT_TRUE(aborted(end)) << end.status;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900)); // three waits
    std::vector<std::string> failed = wdog_texts(end.trace, 11);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], std::string("SW_WDOG: Timer create failed with ") + strerror(EAGAIN));
}

// Timers are not inherited: a forked child's watchdog is off, a disable block
// there switches nothing (and deletes no timer of another of the child's
// threads, which may have the number the inherited record names), and arming
// in the child gives it a timer of its own.
TEST(WdogFork, ChildIsOffUntilItArmsAgain)
{
    ztest::ChildTraceFile grandchild_trace;
    ztest::ChildEnd end = run_wdog_child({{"SW_WDOG_CPUHOG_TIMER", "5000"}}, [&] {
        initialize_on_new_loop();
        int status = ztest::run_in_child([&] {
            setenv("ZTRACE_FILE", grandchild_trace.path().c_str(), 1);
            WDOG_REQUIRE(sw_wdog_running() == 0);
            WDOG_REQUIRE(ztest::posix_timers() == 0);
            int armed[2], done[2];
            WDOG_REQUIRE(pipe(armed) == 0 && pipe(done) == 0);
            std::thread other([&] {
                char c = sw_wdog_arm() == 1 ? 1 : 0;
                (void)!write(armed[1], &c, 1);
                (void)!read(done[0], &c, 1);
            });
            char c = 0;
            WDOG_REQUIRE(read(armed[0], &c, 1) == 1 && c == 1);
            int block = sw_wdog_disable_block([](const char *, uint64_t, uint32_t) { return sw_wdog_running() + 7; },
                                              0, 0, "in the child");
            int after_block = ztest::posix_timers();
            int rearmed = sw_wdog_arm();
            int after_arming = ztest::posix_timers();
            (void)!write(done[1], &c, 1);
            other.join();
            WDOG_REQUIRE(block == 7);
            WDOG_REQUIRE(after_block == 1);
            WDOG_REQUIRE(rearmed == 1 && sw_wdog_running() == 1);
            WDOG_REQUIRE(after_arming == 2);
        });
        // The grandchild's own end, for the line of its failed check.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    });
    ASSERT_TRUE(exited_cleanly(end)) << end.status;
    // Two armings (6 and 8 each), no switching off or on.
    EXPECT_EQ(ztest::wdog_indices(ztest::trace_file(grandchild_trace.path())), (std::vector<int>{6, 8, 6, 8}));
}

TEST(WdogRecord, AllocationFailureEndsTheProcess)
{
    ztest::ChildEnd end = run_wdog_child({}, [] {
        tracked_alloc_fail_after(0);
        sw_wdog_running();
        _exit(3); // not reached
    });
    ASSERT_TRUE(aborted(end)) << end.status;
    EXPECT_EQ(wdog_texts(end.trace, 0), (std::vector<std::string>{"SW_WDOG: Cannot allocate memory for watchdog"}));
}

TEST(WdogRecord, ZthreadEnableSetsTheFlag)
{
    EXPECT_EQ(zthread_state, 0);
    EXPECT_EQ(zthread_enable(), &zthread_state);
    EXPECT_EQ(zthread_state, 1);
}

} // namespace
