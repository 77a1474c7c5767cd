// Disable blocks: the function runs once with the watchdog switched off, the
// watchdog comes back with fresh counters and settings, and each block keeps
// its own reason: nested, and on two threads at once.
#include "wdog_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <thread>

namespace {

using ztest::aborted;
using ztest::exited_cleanly;
using ztest::run_wdog_child;
using ztest::send_wdog_signal;
using ztest::wdog_indices;
using ztest::wdog_texts;

// Runs functions through sw_wdog_disable_block and checks what they see inside it, what they
// return and which messages the watchdog records. Most cases arm the watchdog in a child made by
// run_wdog_child: checks inside the child end it with a telling exit code, and the parent then
// judges its end status and its trace. The trace is compared as a list of message indices, so a
// missing, extra or misplaced step shows up. Functions given to a block are plain function
// pointers, so their lambdas capture nothing and take input from constants, globals or the two
// number arguments.
constexpr uint64_t kA = 0x123456789abcdef0u;
constexpr uint32_t kB = 0xdeadbeefu;

// Gives the calling thread a loop and an armed watchdog. A failed step ends the whole process
// through WDOG_REQUIRE, so call this only inside a child, never in the test process itself.
void *initialize_on_new_loop()
{
    void *ctx = evloop_create();
    WDOG_REQUIRE(ctx != nullptr);
    WDOG_REQUIRE(sw_wdog_initialize(ctx) == 1);
    return ctx;
}

// Periods of 5 s of CPU never elapse in these tests: only sent signals count.
const std::vector<std::pair<const char *, const char *>> kSignalsOnly = {{"SW_WDOG_CPUHOG_TIMER", "5000"},
                                                                         {"SW_WDOG_CPUHOG_LIMIT", "2"}};

TEST(DisableBlock, SwitchesOffAndOnWithFreshCountsAndSettings)
{
    ztest::ChildEnd end = run_wdog_child(kSignalsOnly, [] {
        initialize_on_new_loop();
        send_wdog_signal(); // one of two before the block
        int32_t r = sw_wdog_disable_block(
            [](const char *reason, uint64_t a, uint32_t b) -> int32_t {
                WDOG_REQUIRE(strcmp(reason, "loading 42 routes") == 0);
                WDOG_REQUIRE(a == kA && b == kB);
                WDOG_REQUIRE(sw_wdog_running() == 0);
                ztest::spin_cpu_ms(20);
                // Changed while the watchdog is off: the settings are read again when the block
                // switches it back on, which is why message 8 later shows 4000 ms and a limit of
                // 3.
                setenv("SW_WDOG_CPUHOG_TIMER", "4000", 1);
                setenv("SW_WDOG_CPUHOG_LIMIT", "3", 1);
                return -7;
            },
            kA, kB, "loading %d routes", 42);
        WDOG_REQUIRE(r == -7);
        WDOG_REQUIRE(sw_wdog_running() == 1);
        // Under the old limit of 2 the second of these signals would already end the child, with a
        // count of 2 in the report instead of the 3 expected below.
        send_wdog_signal();
        send_wdog_signal(); // two of the new three
        WDOG_REQUIRE(sw_wdog_running() == 1);
        send_wdog_signal();
        _exit(3); // not reached
    });
    ASSERT_TRUE(aborted(end)) << end.status;
    // Arming records 6, 7 and 8 (timer setting, limit setting, resulting period). The block adds 2
    // on entry and 4 on exit, followed by a second 6, 7, 8 for the new arming, and 17 is the
    // expiry.
    EXPECT_EQ(wdog_indices(end.trace), (std::vector<int>{6, 7, 8, 2, 4, 6, 7, 8, 17}));
    EXPECT_EQ(wdog_texts(end.trace, 2), (std::vector<std::string>{"Disabling watchdog: loading 42 routes"}));
    EXPECT_EQ(wdog_texts(end.trace, 4), (std::vector<std::string>{"Re-enabling watchdog: loading 42 routes"}));
    // Message 8 appears twice, once per arming; the last one belongs to the block's exit. 4000 ms
    // is 4000000000 ns.
    EXPECT_EQ(wdog_texts(end.trace, 8).back(), "SW_WDOG: CPUHOG timer set 4000000000 nsec, limit 3");
    EXPECT_TRUE(wdog_texts(end.trace, 17).back().ends_with(ztest::expiry_count(3)));
}

// With bypassing forbidden, the block still calls the function with its formatted reason and both
// arguments, but leaves the watchdog running around it.
TEST(DisableBlock, NoBypassRefusesAndTheCountGoesOn)
{
    ztest::ChildEnd end = run_wdog_child(kSignalsOnly, [] {
        setenv("SW_WDOG_NO_BYPASS", "", 1);
        initialize_on_new_loop();
        sw_wdog_disable_block(
            [](const char *reason, uint64_t a, uint32_t b) -> int32_t {
                WDOG_REQUIRE(strcmp(reason, "bulk") == 0 && a == kA && b == kB);
                WDOG_REQUIRE(sw_wdog_running() == 1);
                send_wdog_signal();
                send_wdog_signal(); // the watchdog still counts: expiry
                // The exit codes tell two failures apart: 3 means both signals passed without an
                // expiry, 4 means the block came back without the function having ended the
                // process.
                _exit(3);
            },
            kA, kB, "bulk");
        _exit(4);
    });
    ASSERT_TRUE(aborted(end)) << end.status;
    // Message 1, the refusal, stands where 2 would be, and no 4 follows because the process aborts
    // inside the function.
    EXPECT_EQ(wdog_indices(end.trace), (std::vector<int>{6, 7, 8, 1, 17}));
    EXPECT_EQ(wdog_texts(end.trace, 1),
              (std::vector<std::string>{"SW_WDOG: disable request (bulk) IGNORED, wdog cannot be bypassed"}));
}

// Folds all three inputs into the result, so one comparison checks them together: "abc", 5 and 2
// give 3 + 5 + 2 = 10. With both numbers zero the result is simply the length of the reason
// received.
int32_t give_back(const char *reason, uint64_t a, uint32_t b)
{
    return static_cast<int32_t>(strlen(reason)) + static_cast<int32_t>(a) + static_cast<int32_t>(b);
}

// The result is the function's, and the reason is cut to 8191 characters,
// whether the block switches anything or not.
TEST(DisableBlock, ReturnsTheResultAndCutsTheReason)
{
    std::string longest(8191, 'r');
    std::string longer = longest + "xyz";
    setenv("SW_WDOG_CPUHOG_TIMER", "5000", 1); // nothing here comes near a period
    // The unarmed passes must come first: this runs in the test process's own thread, and nothing
    // here switches the watchdog off again once it is armed.
    for (bool armed : {false, true}) {
        for (bool no_bypass : {false, true}) {
            if (armed)
                sw_wdog_arm();
            no_bypass ? setenv("SW_WDOG_NO_BYPASS", "1", 1) : unsetenv("SW_WDOG_NO_BYPASS");
            SCOPED_TRACE(std::string(armed ? "armed" : "not armed") + (no_bypass ? ", no bypass" : ""));
            EXPECT_EQ(sw_wdog_disable_block(give_back, 5, 2, "%s", "abc"), 10);
            EXPECT_EQ(sw_wdog_disable_block(give_back, 0, 0, "%s", longest.c_str()), 8191);
            // The formatted text has 8194 characters; the function sees 8191 of them.
            EXPECT_EQ(sw_wdog_disable_block(give_back, 0, 0, "%s", longer.c_str()), 8191);
            EXPECT_EQ(sw_wdog_running(), armed ? 1 : 0);
        }
    }
    // Compares the contents, since a length of 8191 alone would not show that it is the trailing
    // "xyz" that was dropped.
    EXPECT_EQ(sw_wdog_disable_block([](const char *reason, uint64_t, uint32_t) -> int32_t {
                  return strcmp(reason, std::string(8191, 'r').c_str()) == 0 ? 1 : 0;
              }, 0, 0, "%s", longer.c_str()),
              1);
}

TEST(DisableBlock, NotRunningOnEntryReportsNothing)
{
    ztest::ChildEnd end = run_wdog_child(kSignalsOnly, [] {
        // "idle" has 4 characters, so 4 + 1 + 1 = 6.
        WDOG_REQUIRE(sw_wdog_disable_block(give_back, 1, 1, "idle") == 6);
        WDOG_REQUIRE(sw_wdog_running() == 0);
    });
    ASSERT_TRUE(exited_cleanly(end)) << end.status;
    EXPECT_TRUE(wdog_indices(end.trace).empty());
}

// A restart only clears counts; it must not arm a watchdog that the block has switched off.
// Switching on remains the block's job at its exit.
TEST(DisableBlock, RestartInsideDoesNotSwitchItOn)
{
    ztest::ChildEnd end = run_wdog_child(kSignalsOnly, [] {
        initialize_on_new_loop();
        sw_wdog_disable_block(
            [](const char *, uint64_t, uint32_t) -> int32_t {
                sw_wdog_restart();
                WDOG_REQUIRE(sw_wdog_running() == 0);
                return 0;
            },
            0, 0, "restarting");
        WDOG_REQUIRE(sw_wdog_running() == 1);
        // Exactly one timer: the one from before the block is gone and the restart added none.
        WDOG_REQUIRE(ztest::posix_timers() == 1);
    });
    ASSERT_TRUE(exited_cleanly(end)) << end.status;
    EXPECT_EQ(wdog_indices(end.trace), (std::vector<int>{6, 7, 8, 2, 4, 6, 7, 8}));
}

// A named function rather than a lambda, because the test needs its address to match the one
// printed in message 3.
int32_t arm_inside(const char *, uint64_t, uint32_t)
{
    sw_wdog_arm();
    return 5;
}

TEST(DisableBlock, ArmingInsideIsLeftAsTheFunctionLeftIt)
{
    char address[32];
    // Formatted in the parent, yet valid for the child's message: a forked child has the same code
    // at the same addresses.
    snprintf(address, sizeof address, "(%p)", reinterpret_cast<void *>(arm_inside));
    ztest::ChildEnd end = run_wdog_child(kSignalsOnly, [] {
        // Not running on entry first, then running.
        WDOG_REQUIRE(sw_wdog_disable_block(arm_inside, 0, 0, "first") == 5);
        WDOG_REQUIRE(sw_wdog_running() == 1);
        WDOG_REQUIRE(sw_wdog_disable_block(arm_inside, 0, 0, "again") == 5);
        WDOG_REQUIRE(sw_wdog_running() == 1);
        WDOG_REQUIRE(ztest::posix_timers() == 1); // the function's timer only
    });
    ASSERT_TRUE(exited_cleanly(end)) << end.status;
    // The first block finds the watchdog off, so there is no 2, only the function's own arming (6,
    // 7, 8) and the report 3. The second records 2 before the same sequence. Neither records 4:
    // finding the watchdog already on, the block does not arm it again.
    EXPECT_EQ(wdog_indices(end.trace), (std::vector<int>{6, 7, 8, 3, 2, 6, 7, 8, 3}));
    EXPECT_EQ(wdog_texts(end.trace, 3),
              (std::vector<std::string>{
                  std::string("Suspicious re-enable of watchdog within [first] ") + address +
                      ", watchdog was not running on entry",
                  std::string("Suspicious re-enable of watchdog within [again] ") + address +
                      ", watchdog was running on entry"}));
}

TEST(DisableBlock, NestedBlocksKeepTheOuterReason)
{
    ztest::ChildEnd end = run_wdog_child(kSignalsOnly, [] {
        initialize_on_new_loop();
        int32_t r = sw_wdog_disable_block(
            [](const char *outer, uint64_t, uint32_t) -> int32_t {
                // Long enough to overwrite the outer reason if both blocks shared one buffer; the
                // strcmp after the inner block would then fail.
                std::string inner_reason(5000, 'i');
                int32_t inner = sw_wdog_disable_block(
                    [](const char *reason, uint64_t, uint32_t) -> int32_t {
                        WDOG_REQUIRE(sw_wdog_running() == 0);
                        return reason[0] == 'i' ? 11 : 0;
                    },
                    0, 0, "%s", inner_reason.c_str());
                WDOG_REQUIRE(inner == 11);
                WDOG_REQUIRE(sw_wdog_running() == 0); // the inner block switched nothing on
                WDOG_REQUIRE(strcmp(outer, "outer work") == 0);
                return 12;
            },
            0, 0, "outer work");
        WDOG_REQUIRE(r == 12);
        WDOG_REQUIRE(sw_wdog_running() == 1);
    });
    ASSERT_TRUE(exited_cleanly(end)) << end.status;
    // A single 2 and a single 4, although two blocks ran: the inner one found the watchdog off and
    // had nothing to switch.
    EXPECT_EQ(wdog_indices(end.trace), (std::vector<int>{6, 7, 8, 2, 4, 6, 7, 8}));
    EXPECT_EQ(wdog_texts(end.trace, 4), (std::vector<std::string>{"Re-enabling watchdog: outer work"}));
}

// Global because hold_reason captures nothing. It must be initialized for two threads before
// either worker starts.
pthread_barrier_t g_inside;

// The first wait makes sure both reasons exist before either is compared. The second keeps both
// blocks open until both threads have compared once. The expected text is rebuilt from the id,
// independently of the block's copy.
int32_t hold_reason(const char *reason, uint64_t id, uint32_t)
{
    std::string mine = "work of thread " + std::to_string(id);
    pthread_barrier_wait(&g_inside); // both threads are inside their blocks
    WDOG_REQUIRE(mine == reason);
    pthread_barrier_wait(&g_inside);
    WDOG_REQUIRE(mine == reason);
    return 0;
}

TEST(DisableBlock, TwoThreadsAtOnceKeepTheirOwnReasons)
{
    ztest::ChildEnd end = run_wdog_child(kSignalsOnly, [] {
        pthread_barrier_init(&g_inside, nullptr, 2);
        auto worker = [](uint64_t id) {
            initialize_on_new_loop();
            sw_wdog_disable_block(hold_reason, id, 0, "work of thread %llu", static_cast<unsigned long long>(id));
            WDOG_REQUIRE(sw_wdog_running() == 1);
        };
        std::thread one(worker, 1), two(worker, 2);
        one.join();
        two.join();
    });
    ASSERT_TRUE(exited_cleanly(end)) << end.status;
    std::vector<std::string> on = wdog_texts(end.trace, 4);
    // The threads may leave their blocks in either order, so the messages are sorted before
    // comparing.
    std::sort(on.begin(), on.end());
    EXPECT_EQ(on, (std::vector<std::string>{"Re-enabling watchdog: work of thread 1",
                                            "Re-enabling watchdog: work of thread 2"}));
}

// The watchdog's CPU time inside a dispatch is charged to its callback, unless
// the callback ran a disable block: then the whole dispatch is exempted.
TEST(DisableBlock, ExemptsTheDispatchFromCpuHogAccounting)
{
    // Each signal charges one period of 2 s; none elapses for real.
    ztest::ChildEnd end = run_wdog_child({{"SW_WDOG_CPUHOG_TIMER", "2000"}, {"SW_WDOG_CPUHOG_LIMIT", "50"}}, [] {
        void *ctx = initialize_on_new_loop();
        auto charged = [](void *, void *, uint32_t, uint32_t, uint32_t, uint32_t) {
            send_wdog_signal();
            send_wdog_signal();
        };
        // Signals both before and after the block, to show that the exemption also covers time
        // charged earlier in the same dispatch.
        auto exempted = [](void *, void *, uint32_t, uint32_t, uint32_t, uint32_t) {
            send_wdog_signal();
            sw_wdog_disable_block(give_back, 0, 0, "inside a dispatch");
            send_wdog_signal();
        };
        evloop_time_t now = evloop_now_time(), once = evloop_cons_time(0, 0);
        WDOG_REQUIRE(evloop_set_timer(ctx, charged, nullptr, now, once, nullptr, "charged") == 0);
        WDOG_REQUIRE(evloop_set_timer(ctx, exempted, nullptr, now, once, nullptr, "exempted") == 0);
        int ran = 0;
        // Bounded, so that a callback that never runs fails the check below instead of hanging the
        // child.
        for (int pass = 0; pass < 100 && ran < 2; ++pass)
            ran += evloop_run_once(ctx, 10);
        WDOG_REQUIRE(ran == 2);
        evloop_display_cpuhog(ctx, nullptr, 0, 0, 0, 0);
    });
    ASSERT_TRUE(exited_cleanly(end)) << end.status;
    std::vector<std::string> hogs;
    for (const ztest::TracedMessage &m : end.trace) {
        if (m.module == "evloop" && m.text.starts_with("CPU hog: "))
            hogs.push_back(m.text);
    }
    // Only one line may appear: the exempted callback took two signals as well, but must not be
    // listed.
    ASSERT_EQ(hogs.size(), 1u);
    EXPECT_TRUE(hogs[0].starts_with("CPU hog: charged (")) << hogs[0];
    // Two signals of 2000 ms each; the two figures agree because nothing was reported before.
    EXPECT_TRUE(hogs[0].ends_with(") 4000 ms since the last report, 4000 ms in all")) << hogs[0];
}

// The C library's timer_delete, failing with EINVAL while the flag is set.
std::atomic<bool> g_fail_timer_delete{false};

} // namespace

// Defined outside the unnamed namespace with C linkage, so that it takes the place of the C
// library's function. While the flag is clear it passes calls through, leaving the other tests
// unaffected.
extern "C" int timer_delete(timer_t id) noexcept
{
    if (g_fail_timer_delete.load()) {
        errno = EINVAL;
        return -1;
    }
    // RTLD_NEXT finds the next definition after this one; a plain call to timer_delete would
    // recurse. The lookup is done once and kept.
    static auto *real = reinterpret_cast<int (*)(timer_t)>(dlsym(RTLD_NEXT, "timer_delete"));
    return real(id);
}

namespace {

// A timer that cannot be deleted is reported, and the block still switches
// the watchdog off for the call and on again afterwards.
TEST(DisableBlock, TimerThatCannotBeDeletedIsReportedAndTheBlockGoesOn)
{
    ztest::ChildEnd end = run_wdog_child(kSignalsOnly, [] {
        initialize_on_new_loop();
        // Set only after arming and only in the child, so the parent's copy stays false. The
        // result 11 is the length of "undeletable".
        g_fail_timer_delete.store(true);
        WDOG_REQUIRE(sw_wdog_disable_block(give_back, 0, 0, "undeletable") == 11);
        g_fail_timer_delete.store(false);
        WDOG_REQUIRE(sw_wdog_running() == 1);
        _exit(0);
    });
    ASSERT_TRUE(exited_cleanly(end)) << end.status;
    std::vector<int> indices = wdog_indices(end.trace);
    // Drops the messages of the first arming. Without a message 2 the remaining range is empty and
    // the comparison fails.
    auto block = std::find(indices.begin(), indices.end(), 2);
    EXPECT_EQ(std::vector<int>(block, indices.end()), (std::vector<int>{2, 5, 4, 6, 7, 8}));
    EXPECT_EQ(wdog_texts(end.trace, 5), (std::vector<std::string>{std::string("SW_WDOG:Could not del wdog timer with ") +
                                                                  strerror(EINVAL)}));
}

} // namespace
