// The alternate signal stack: its room against the deepest path the library
// takes in signal context, the guard page below it, and its set-up failures.
// The program replaces abort(), to measure the stack where the assertion path
// ends, and mprotect() and munmap(), to refuse the guard page and to see the
// stack's mapping given back. (Not mmap(): ThreadSanitizer's runtime needs
// its own.)
#include <zorvo/evloop.h>
#include <zorvo/signal.h>

#include "signal_support.h"
#include "ztrace_altstack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/mman.h>
#include <ucontext.h>

namespace {

using AbortFn = void (*)();
using MprotectFn = int (*)(void *, size_t, int);
using MunmapFn = int (*)(void *, size_t);

// Set in a child about to take the assertion path: abort() reports the
// stack's untouched bottom on g_report_fd and ends the child with status 0.
std::atomic<bool> g_measure_at_abort{false};
int g_report_fd = -1;

// Set in a child: no page can be made a guard page (the kernel's count of
// mappings is exhausted).
std::atomic<bool> g_refuse_guards{false};
// The last guard page made, and whether its mapping has gone since.
void *g_guard = nullptr;
bool g_guard_unmapped = false;

constexpr unsigned char kPaint = 0xa5;

stack_t alt_stack()
{
    stack_t ss = {};
    sigaltstack(nullptr, &ss);
    return ss;
}

void paint(const stack_t &ss)
{
    memset(ss.ss_sp, kPaint, ss.ss_size);
}

// The bytes at the bottom of the stack that nothing has written.
size_t untouched(const stack_t &ss) noexcept
{
    const auto *p = static_cast<const unsigned char *>(ss.ss_sp);
    size_t n = 0;
    while (n < ss.ss_size && p[n] == kPaint)
        ++n;
    return n;
}

void report(size_t value) noexcept
{
    (void)!write(g_report_fd, &value, sizeof value);
}

} // namespace

// Exported so that the library's calls bind here; the C library's own are
// looked up when the program starts, not in a signal handler.
const AbortFn real_abort = reinterpret_cast<AbortFn>(dlsym(RTLD_NEXT, "abort"));
extern "C" __attribute__((visibility("default"), noreturn)) void stand_in_abort() noexcept __asm__("abort");
extern "C" void stand_in_abort() noexcept
{
    if (g_measure_at_abort.load()) {
        report(untouched(alt_stack()));
        _exit(0);
    }
    real_abort();
    __builtin_unreachable();
}

const MprotectFn real_mprotect = reinterpret_cast<MprotectFn>(dlsym(RTLD_NEXT, "mprotect"));
extern "C" __attribute__((visibility("default"))) int stand_in_mprotect(void *, size_t, int) noexcept
    __asm__("mprotect");
extern "C" int stand_in_mprotect(void *addr, size_t len, int prot) noexcept
{
    if (prot == PROT_NONE) {
        if (g_refuse_guards.load()) {
            errno = ENOMEM;
            return -1;
        }
        g_guard = addr;
        g_guard_unmapped = false;
    }
    return real_mprotect(addr, len, prot);
}

const MunmapFn real_munmap = reinterpret_cast<MunmapFn>(dlsym(RTLD_NEXT, "munmap"));
extern "C" __attribute__((visibility("default"))) int stand_in_munmap(void *, size_t) noexcept __asm__("munmap");
extern "C" int stand_in_munmap(void *addr, size_t len) noexcept
{
    int rc = real_munmap(addr, len);
    if (rc == 0 && addr == g_guard)
        g_guard_unmapped = true;
    return rc;
}

namespace {

const std::string kError = "ERROR: abcdefghijklmnopabcdefghi:1 ";

struct Loop {
    void *ctx = evloop_create();
    ~Loop() { evloop_destroy(ctx); }
};

// What a child reports through a pipe.
struct Reports {
    int fds[2] = {-1, -1};
    Reports() { EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0); }
    ~Reports()
    {
        close(fds[0]);
        close(fds[1]);
    }
    size_t next()
    {
        size_t v = 0;
        return read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v) ? v : SIZE_MAX;
    }
};

const std::string kLongText(200, 'x');

void pre_emits(int signo)
{
    zt_altstack_PRE_HANDLER(signo, kLongText.c_str());
}

bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}

// The deepest path: a signal that reaches the dispatcher without an entry
// reports the failed assertion through the error log and the trace, all in
// signal context. What it leaves unused must still hold a whole pre-handler's
// signal, frame and message, arriving on top of it.
TEST(AltStack, TheDeepestPathLeavesRoomForAPreHandlersSignal)
{
    if (sanitized())
        GTEST_SKIP() << "the sanitizers' stack frames and signal handling are not the program's";
    Reports reports;
    g_report_fd = reports.fds[1];
    auto message = ztest::run_traced_child([] {
        Loop loop;
        zsignal_entry list[] = {{SIGHUP, nullptr, nullptr, nullptr, 0, ZSIGNAL_F_PRE, pre_emits},
                                {-1, nullptr, nullptr, nullptr, 0, 0, nullptr}};
        if (zorvo_signal_init(loop.ctx, list) != 0)
            _exit(2);
        stack_t ss = alt_stack();
        report(ss.ss_size);
        paint(ss);
        raise(SIGHUP);
        report(untouched(ss));
    });
    ASSERT_EQ(message.status, 0);
    ASSERT_EQ(message.trace.size(), 1u);
    EXPECT_EQ(message.trace[0].text, "pre-handler of signal 1: " + kLongText);

    auto deepest = ztest::run_traced_child([] {
        Loop loop;
        if (zorvo_signal_init(loop.ctx, nullptr) != 0)
            _exit(2);
        struct sigaction sa = {};
        sa.sa_handler = zsignal_dispatch;
        sa.sa_flags = SA_ONSTACK;
        sigaction(SIGHUP, &sa, nullptr);
        paint(alt_stack());
        g_measure_at_abort = true;
        raise(SIGHUP);
        _exit(3);
    });
    ASSERT_EQ(deepest.status, 0);
    EXPECT_EQ(deepest.err, "%TAVEL_SYS-ASSERTION_FAILED: Assertion failed: Assertion failed: infra/zorvo/src/zsignal:260: "
                           "\"sigtp != ((void*)0)\" \n");

    size_t size = reports.next();
    size_t after_message = reports.next();
    size_t after_deepest = reports.next();
    ASSERT_NE(size, SIZE_MAX);
    EXPECT_GE(size, 32u * 1024);
    size_t message_depth = size - after_message;
    size_t deepest_depth = size - after_deepest;
    printf("alternate stack %zu bytes: a pre-handler's message takes %zu, the deepest path %zu, leaving %zu\n", size,
           message_depth, deepest_depth, after_deepest);
    EXPECT_GE(after_deepest, message_depth);
}

void write_below_stack(int)
{
    auto *below = static_cast<volatile unsigned char *>(alt_stack().ss_sp) - 1;
    *below = 0;
}

// A pre-handler that runs off the bottom of the stack faults at once instead
// of writing over the memory below.
TEST(AltStack, AnOverflowFaultsInTheGuardPage)
{
    auto end = ztest::run_traced_child([] {
        Loop loop;
        zsignal_entry list[] = {{SIGSEGV, nullptr, nullptr, nullptr, 0, 0, nullptr},
                                {SIGHUP, nullptr, nullptr, nullptr, 0, ZSIGNAL_F_PRE, write_below_stack},
                                {-1, nullptr, nullptr, nullptr, 0, 0, nullptr}};
        if (zorvo_signal_init(loop.ctx, list) != 0)
            _exit(2);
        raise(SIGHUP);
        _exit(3);
    });
    ASSERT_TRUE(WIFSIGNALED(end.status)) << end.status;
    EXPECT_EQ(WTERMSIG(end.status), SIGSEGV);
}

// zorvo_signal_init running on an alternate stack already installed:
// sigaltstack refuses to replace the stack in use.
char g_altstack[65536];
ucontext_t g_main_uc, g_on_stack_uc;
int g_result = -1;
void init_on_altstack()
{
    g_result = zorvo_signal_init(evloop_create(), nullptr);
}

TEST(AltStack, SetUpFailures)
{
    auto no_memory = ztest::run_traced_child([] {
        Loop l;
        g_refuse_guards = true;
        _exit(zorvo_signal_init(l.ctx, nullptr));
    });
    EXPECT_EQ(WEXITSTATUS(no_memory.status), EINVAL);
    EXPECT_EQ(no_memory.err, kError + "error: could not alloc signal alt stack\n");

    auto on_stack = ztest::run_traced_child([] {
        stack_t ss = {};
        ss.ss_sp = g_altstack;
        ss.ss_size = sizeof g_altstack;
        sigaltstack(&ss, nullptr);
        getcontext(&g_on_stack_uc);
        g_on_stack_uc.uc_stack.ss_sp = g_altstack;
        g_on_stack_uc.uc_stack.ss_size = sizeof g_altstack;
        g_on_stack_uc.uc_link = &g_main_uc;
        makecontext(&g_on_stack_uc, init_on_altstack, 0);
        swapcontext(&g_main_uc, &g_on_stack_uc);
        // The refused stack went back.
        _exit(g_result == EINVAL && g_guard && g_guard_unmapped ? 0 : 1);
    });
    EXPECT_EQ(WEXITSTATUS(on_stack.status), 0);
    EXPECT_EQ(on_stack.err, kError + "error: setting sigaltstack failed");
}

} // namespace
