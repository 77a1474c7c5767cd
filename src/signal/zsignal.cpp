// The signal table: asynchronous signals read through a signal descriptor on
// the owner's event loop, synchronous ones caught on an alternate stack.
#include <zorvo/evloop.h>
#include <zorvo/signal.h>
#include <zorvo/util.h>

#include "stack_frames.h"
#include "zassert_signal.h"
#include "zsignal_module.h"
#include "ztrace_zsignal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

constexpr int kMaxSignal = 64;
// Room on the alternate stack, past the kernel's signal frame, for the
// library's deepest path in signal context (a signal without an entry: the
// assertion's 1 KiB report, the error log's 2 KiB line and the trace emitter
// under it), and as much again for a pre-handler and the messages it emits.
constexpr size_t kOwnDepth = 16 * 1024;
constexpr size_t kPreHandlerRoom = 16 * 1024;
constexpr const char *kSource = "infra/zorvo/src/zsignal";

constinit zsignal_entry g_table[kMaxSignal + 1] = {};
constinit std::atomic<uint32_t> g_calls{0};
constinit std::atomic<pid_t> g_owner{0};
// The one record of every sigaction call here; its mask is the asynchronous set.
constinit struct sigaction g_action = {};
constinit int g_fd = -1;

// The calling thread's id, cached: the dispatcher asks on every signal. A
// forked child's only thread is a new one, so the child forgets the parent's.
constinit thread_local pid_t t_tid [[gnu::tls_model("initial-exec")]] = 0;
constinit std::atomic<bool> g_atfork{false};

void forget_tid() noexcept
{
    t_tid = 0;
}

// Initial-exec TLS and gettid: async-signal-safe.
pid_t self_tid() noexcept
{
    pid_t t = t_tid;
    if (t == 0)
        t = t_tid = static_cast<pid_t>(gettid());
    return t;
}

// Every printed set-up failure starts with this fixed location.
__attribute__((format(printf, 1, 2))) void print_error(const char *format, ...) noexcept
{
    fprintf(stderr, "ERROR: %s:%d ", "abcdefghijklmnopabcdefghi", 1);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fflush(stderr);
}

// Prints a failure of the form "...: err = %d (%s)" and gives back errno.
int print_errno(const char *format) noexcept
{
    int err = errno;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    print_error(format, err, strerror(err));
#pragma GCC diagnostic pop
    return err;
}

void prepare_action() noexcept
{
    sigemptyset(&g_action.sa_mask);
    g_action.sa_flags = SA_ONSTACK;
}

// Counts a call; the first of the family prepares the shared record. Returns
// the count before.
uint32_t count_call() noexcept
{
    uint32_t before = g_calls.fetch_add(1, std::memory_order_acq_rel);
    if (before == 0)
        prepare_action();
    return before;
}

// The first thread here owns the table; another thread's registration ends the process.
void check_owner() noexcept
{
    if (!g_atfork.exchange(true, std::memory_order_acq_rel))
        pthread_atfork(nullptr, nullptr, forget_tid);
    pid_t self = self_tid();
    pid_t owner = 0;
    if (g_owner.compare_exchange_strong(owner, self, std::memory_order_acq_rel) || owner == self)
        return;
    zt_zsignal_ILLEGAL_REGISTRATION(static_cast<uint32_t>(self), static_cast<uint32_t>(owner));
    abort();
}

bool valid(int signo) noexcept
{
    return signo >= 1 && signo <= kMaxSignal;
}

int set_action(int signo, void (*handler)(int)) noexcept
{
    g_action.sa_handler = handler;
    return sigaction(signo, &g_action, nullptr);
}

bool is_fault(int signo) noexcept
{
    switch (signo) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
    case SIGSYS:
        return true;
    default:
        return false;
    }
}

// A fault that nobody handled would re-run its instruction forever: take the
// default action instead. sigaction and raise are async-signal-safe.
void end_by_fault(int signo) noexcept
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signo, &dfl, nullptr);
    raise(signo); // pending until the handler returns (the signal is blocked in it)
}

// Dispatches one arrival. From the descriptor it runs in the loop; from
// sigaction in signal context, where only the pre-handler runs. One copy each,
// so that the signal-context copy holds nothing but async-signal-safe calls.
template <bool kFromDescriptor> void dispatch(int signo) noexcept
{
    bool fault = !kFromDescriptor && is_fault(signo);
    if (self_tid() != g_owner.load(std::memory_order_acquire)) {
        if (fault)
            end_by_fault(signo);
        return;
    }
    if (!valid(signo) || g_table[signo].signo != signo) {
        // In signal context the interrupted code may hold the heap's lock.
        if constexpr (kFromDescriptor)
            zassert("sigtp != ((void*)0)", kSource, 260);
        else
            zorvo::zassert_in_signal("sigtp != ((void*)0)", kSource, 260);
    }
    zsignal_entry *e = &g_table[signo];
    if (e->flags & ZSIGNAL_F_PRE)
        e->pre_handler(signo);
    // The pre-handler may have changed the entry.
    uint32_t flags = __atomic_load_n(&e->flags, __ATOMIC_RELAXED);
    if (flags & ZSIGNAL_F_ASYNC) {
        ++e->count;
        if (e->handler)
            e->handler(e->ctx, e->arg, e);
    } else if (fault) {
        end_by_fault(signo);
    }
}

// What the kernel needs for a signal frame on this processor: with AVX-512
// state it is well above the 2 KiB of the old MINSIGSTKSZ constant.
size_t signal_frame_size() noexcept
{
    size_t frame = 2048;
    if (long n = sysconf(_SC_MINSIGSTKSZ); n > 0 && static_cast<size_t>(n) > frame)
        frame = static_cast<size_t>(n);
    if (unsigned long n = getauxval(AT_MINSIGSTKSZ); n > frame)
        frame = n;
    return frame;
}

// The alternate stack and the guard page mapped below it, whose fault stops
// an overflow before it writes over whatever memory lies below the stack.
struct AltStack {
    unsigned char *map = nullptr;
    size_t guard = 0;
    size_t size = 0;

    bool allocate() noexcept
    {
        long page_size = sysconf(_SC_PAGESIZE);
        guard = page_size > 0 ? static_cast<size_t>(page_size) : 4096;
        size = (signal_frame_size() + kOwnDepth + kPreHandlerRoom + guard - 1) / guard * guard;
        void *p = mmap(nullptr, guard + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (p == MAP_FAILED)
            return false;
        map = static_cast<unsigned char *>(p);
        if (mprotect(map, guard, PROT_NONE) != 0) {
            release();
            return false;
        }
        return true;
    }
    void release() noexcept
    {
        munmap(map, guard + size);
        map = nullptr;
    }
    void *base() const noexcept { return map + guard; }
};

} // namespace

extern "C" void zsignal_dispatch(int signo) noexcept
{
    // In signal context: the interrupted code gets its errno back, whatever
    // the pre-handler did to it.
    int saved_errno = errno;
    dispatch<false>(signo);
    errno = saved_errno;
}

extern "C" void zsignal_fd_ready(void *, void *, int fd, int) noexcept
{
    struct signalfd_siginfo record;
    ssize_t n = read(fd, &record, sizeof record);
    if (n < 0) {
        // The record was taken meanwhile (the set changed in the same pass).
        if (errno == EAGAIN)
            return;
        int err = errno;
        zt_zsignal_FD_READ_FAILED(err, strerror(err));
        return;
    }
    if (n != static_cast<ssize_t>(sizeof record))
        return;
    dispatch<true>(static_cast<int>(record.ssi_signo));
}

extern "C" int zsignal_update_fd(void *ctx) noexcept
{
    if (sigprocmask(SIG_BLOCK, &g_action.sa_mask, nullptr) != 0)
        return print_errno("Failed to block signals in signal set: err = %d (%s)\n");
    int before = g_fd;
    int fd = signalfd(before, &g_action.sa_mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        // An existing descriptor keeps its old mask, its registration and its use.
        return print_errno("Failed to create the signalfd for asynchronous signals: err = %d (%s)\n");
    }
    g_fd = fd;
    if (before >= 0)
        return 0;
    int rc = evloop_select_fd(ctx, fd, EVLOOP_READ, zsignal_fd_ready, nullptr, nullptr, nullptr);
    if (rc != 0) {
        print_errno("Failed to add signal fd to event loop: err = %d (%s)\n");
        // A descriptor that no loop reads would make every later change look done.
        close(fd);
        g_fd = -1;
        return rc;
    }
    return 0;
}

extern "C" int zorvo_signal_init(void *ctx, zsignal_entry *list) noexcept
{
    if (count_call() != 0) {
        print_error("error: trying to initialize zsignal more than once.");
        return EINVAL;
    }
    zsignal_trace_module();
    check_owner();

    // Kept for the life of the process.
    AltStack stack;
    if (!stack.allocate()) {
        print_error("error: could not alloc signal alt stack\n");
        return EINVAL;
    }
    stack_t ss = {};
    ss.ss_sp = stack.base();
    ss.ss_size = stack.size;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
        print_error("error: setting sigaltstack failed");
        stack.release();
        return EINVAL;
    }
    // The unwinder sets up its register table on its first walk; do it now,
    // not in a handler.
    void *warm[1];
    (void)zorvo::stack::frames(warm, 1);
    prepare_action();
    auto put = [ctx](int signo, uint32_t flags, zsignal_handler_t handler, zsignal_pre_handler_t pre) {
        g_table[signo] = zsignal_entry{signo, handler, nullptr, ctx, 0, flags, pre};
    };
    put(SIGUSR1, ZSIGNAL_F_IGNORE, nullptr, nullptr);
    put(SIGUSR2, ZSIGNAL_F_IGNORE, nullptr, nullptr);
    put(SIGPIPE, ZSIGNAL_F_IGNORE, nullptr, nullptr);
    put(SIGURG, ZSIGNAL_F_ASYNC | ZSIGNAL_F_PRE, zsignal_write_backtrace, zsignal_capture_backtrace);

    for (zsignal_entry *sigp = list; sigp && sigp->signo != -1; ++sigp) {
        // 0 and numbers below -1 would index outside the table like those above 64.
        if (sigp->signo < 1 || sigp->signo >= kMaxSignal + 1)
            zassert("sigp->signo < (64 + 1)", kSource, 192);
        g_table[sigp->signo] = *sigp;
        g_table[sigp->signo].ctx = ctx;
    }

    bool any_async = false;
    for (int signo = 0; signo <= kMaxSignal; ++signo) {
        const zsignal_entry &e = g_table[signo];
        if (e.signo == 0)
            continue;
        if (e.flags & ZSIGNAL_F_ASYNC) {
            if (sigaddset(&g_action.sa_mask, signo) != 0)
                return print_errno("Failed to add a signal to the signal set: err = %d (%s)\n");
            any_async = true;
            continue;
        }
        // The mask so far holds the asynchronous signals of lower numbers.
        if (set_action(signo, (e.flags & ZSIGNAL_F_IGNORE) ? SIG_IGN : zsignal_dispatch) != 0)
            return print_errno("Failed to set a signal action: err = %d (%s)\n");
    }
    return any_async ? zsignal_update_fd(ctx) : 0;
}

extern "C" int zorvo_signal_install_handler(void *ctx, int signo, zsignal_handler_t handler, void *arg) noexcept
{
    zsignal_trace_module();
    check_owner();
    if (!valid(signo) || g_table[signo].signo != 0)
        return EINVAL;
    count_call();
    g_table[signo] = zsignal_entry{signo, handler, arg, ctx, 0, ZSIGNAL_F_ASYNC, nullptr};
    // A number that the C library keeps for itself (32 and 33), or whose
    // action cannot change (SIGKILL, SIGSTOP), is refused here: its entry
    // goes again, or the number would stay taken with nothing behind it.
    if (handler) {
        if (sigaddset(&g_action.sa_mask, signo) != 0) {
            g_table[signo] = zsignal_entry{};
            return print_errno("Failed to add a signal to the signal set: err = %d (%s)\n");
        }
        return zsignal_update_fd(ctx);
    }
    if (set_action(signo, SIG_IGN) != 0) {
        g_table[signo] = zsignal_entry{};
        return print_errno("Failed to set a signal action: err = %d (%s)");
    }
    return 0;
}

extern "C" int zorvo_signal_uninstall_handler(int signo) noexcept
{
    count_call();
    // An invalid number answers -1, which counts as a member: sigdelset then reports it.
    if (sigismember(&g_action.sa_mask, signo) != 0) {
        if (sigdelset(&g_action.sa_mask, signo) != 0)
            return print_errno("Failed to delete a signal to the signal set: err = %d (%s)\n");
        if (int rc = zsignal_update_fd(g_table[signo].ctx); rc != 0)
            return rc;
    }
    if (set_action(signo, SIG_IGN) != 0)
        return print_errno("Failed to set a signal action: err = %d (%s)");
    g_table[signo] = zsignal_entry{};
    return 0;
}

extern "C" uint32_t zorvo_signal_get_count(int signo) noexcept
{
    if (!valid(signo) || g_table[signo].signo != signo)
        zassert("sigtp != ((void*)0)", kSource, 217);
    return g_table[signo].count;
}
