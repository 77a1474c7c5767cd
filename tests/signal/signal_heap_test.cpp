// The library's signal handlers taken while the interrupted code is inside the
// C library's allocator. The program's heap calls go through a stand-in
// (heap_stand_in.h); an armed heap call raises a signal before it does its
// work, as a signal can arrive while the real allocator holds its lock. A
// handler that then uses the heap would deadlock or corrupt it: here it says
// so on standard error and ends the process with code 42.
#include <zorvo/evloop.h>
#include <zorvo/signal.h>
#include <zorvo/wdog.h>

#include "heap_stand_in.h"
#include "signal_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constinit std::atomic<int> g_raise_in_heap{0}; // the signal the next heap call raises
constinit std::atomic<bool> g_in_heap{false};

void enter_heap() noexcept
{
    if (g_in_heap.load(std::memory_order_relaxed)) {
        static const char note[] = "<heap used in a signal handler>\n";
        ssize_t ignored = write(STDERR_FILENO, note, sizeof note - 1);
        (void)ignored;
        _exit(42);
    }
    int signo = g_raise_in_heap.exchange(0, std::memory_order_relaxed);
    if (signo == 0)
        return;
    g_in_heap.store(true, std::memory_order_relaxed);
    // To the calling thread, as the CPU-time timer and a fault deliver.
    syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), signo);
    g_in_heap.store(false, std::memory_order_relaxed);
}

// One heap call that raises `signo` in the middle of it.
void heap_call_raising(int signo)
{
    ztest::set_heap_entry_hook(enter_heap);
    g_raise_in_heap.store(signo, std::memory_order_relaxed);
    void *volatile p = malloc(64);
    free(p);
}

// The dispatcher taking a signal that has no entry: the state that an
// uninstall from another thread leaves while the owner thread is taking the
// signal (the action and the entry are changed one after the other). The
// assertion failure that ends the process must not need the heap.
TEST(SignalHeap, DispatcherAssertionFailureInsideMalloc)
{
    ztest::ChildEnd end = ztest::run_traced_child([] {
        void *ctx = evloop_create();
        if (zorvo_signal_init(ctx, nullptr) != 0)
            _exit(3);
        struct sigaction sa = {};
        sa.sa_handler = zsignal_dispatch;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGWINCH, &sa, nullptr);
        heap_call_raising(SIGWINCH);
        _exit(4);
    });
    ASSERT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGABRT) << end.status << " " << end.err;
    EXPECT_EQ(end.err, "%TAVEL_SYS-ASSERTION_FAILED: Assertion failed: Assertion failed: "
                       "infra/zorvo/src/zsignal:260: \"sigtp != ((void*)0)\" \n");
}

int32_t heap_call_in_block(const char *, uint64_t, uint32_t)
{
    heap_call_raising(SIGVTALRM);
    _exit(4); // the handler ends the process first
}

// The watchdog's handler on a switched-off thread with limit 1: the report,
// the backtrace, the CPU-hog report and the expiry, all inside malloc.
TEST(SignalHeap, WatchdogReportAndExpiryInsideMalloc)
{
    ztest::ChildEnd end = ztest::run_traced_child([] {
        setenv("SW_WDOG_CPUHOG_TIMER", "5000", 1);
        setenv("SW_WDOG_CPUHOG_LIMIT", "1", 1);
        void *ctx = evloop_create();
        if (sw_wdog_initialize(ctx) != 1)
            _exit(3);
        sw_wdog_disable_block(heap_call_in_block, 0, 0, "heap");
        _exit(5);
    });
    ASSERT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGABRT) << end.status << " " << end.err;
    ASSERT_GE(end.trace.size(), 2u);
    EXPECT_EQ(end.trace.back().module, "sw_wdog");
    EXPECT_EQ(end.trace.back().index, 17); // the expiry
}

} // namespace
