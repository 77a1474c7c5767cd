// The per-thread record: made on first use, reached through a thread-local
// pointer, never freed. The running question acts on it.
#include "wdog_internal.h"
#include "ztrace_sw_wdog.h"

#include <zorvo/talloc.h>
#include <zorvo/trace.h>
#include <zorvo/ztime.h>
#include <zorvo/ztrace.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(sw_wdog_state) == 40, "the watchdog record is 40 bytes on the 32-bit target");
#endif

extern "C" {
constinit int32_t zthread_state = 0;
}

namespace {

// Initial-exec: the signal handler reaches the pointer without a TLS call
// that could allocate.
constinit thread_local sw_wdog_state *tls_state [[gnu::tls_model("initial-exec")]] = nullptr;

// The process that made the thread's CPU-time timer; a forked child's
// thread inherits its parent's.
constinit thread_local pid_t tls_timer_pid [[gnu::tls_model("initial-exec")]] = 0;

constinit uint32_t g_module_word = 0;
constinit pthread_once_t g_exit_key_once = PTHREAD_ONCE_INIT;
constinit pthread_key_t g_exit_key = 0;
constinit bool g_exit_key_made = false;

[[gnu::noinline]] sw_wdog_state *make_state() noexcept
{
    auto *s = static_cast<sw_wdog_state *>(
        TRACKED_CALLOC(TRACKED_TYPE_BYTE, TRACKED_OWNER_ZORVO, 1, sizeof(sw_wdog_state)));
    if (!s) {
        zt_sw_wdog_NO_MEMORY();
        abort();
    }
    tls_state = s;
    return s;
}

// Each live CPU-time timer holds one of the user's queued-signal slots; a
// process that starts and ends threads would run out if an ended thread kept
// its timer. Runs as the thread ends, after its own code is done.
void on_thread_exit(void *p) noexcept
{
    auto *s = static_cast<sw_wdog_state *>(p);
    // No signal of the dying timer may reach the handler half-way.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGVTALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (wdog::load(s->enabled)) {
        wdog::delete_timer(s);
        wdog::store(s->enabled, 0u);
    }
}

void make_exit_key() noexcept
{
    g_exit_key_made = pthread_key_create(&g_exit_key, on_thread_exit) == 0;
}

// A forked child has the forking thread's record but none of the parent's
// timers: its watchdog is off until the child arms it again.
void switch_off_in_child() noexcept
{
    if (sw_wdog_state *s = tls_state)
        wdog::store(s->enabled, 0u);
}

constinit pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;

void watch_forks() noexcept
{
    pthread_atfork(nullptr, nullptr, switch_off_in_child);
}

} // namespace

namespace wdog {

sw_wdog_state *state() noexcept
{
    sw_wdog_state *s = tls_state;
    return s ? s : make_state();
}

sw_wdog_state *current() noexcept
{
    return tls_state;
}

void watch_thread_exit(sw_wdog_state *s) noexcept
{
    pthread_once(&g_fork_once, watch_forks);
    pthread_once(&g_exit_key_once, make_exit_key);
    // Without a key (none left in the process) the timer outlives the thread.
    if (g_exit_key_made)
        pthread_setspecific(g_exit_key, s);
}

void timer_created() noexcept
{
    tls_timer_pid = getpid();
}

int delete_timer(sw_wdog_state *s) noexcept
{
    if (tls_timer_pid != getpid())
        return EINVAL;
    return timer_delete(s->timer_id) == 0 ? 0 : errno;
}

uint16_t trace_module() noexcept
{
    return ztrace_module_once("sw_wdog", &g_sw_wdog_trace_module_id, &g_module_word);
}

} // namespace wdog

extern "C" int sw_wdog_running(void) noexcept
{
    return static_cast<int>(wdog::load(wdog::state()->enabled));
}

extern "C" int32_t *zthread_enable(void) noexcept
{
    __atomic_store_n(&zthread_state, 1, __ATOMIC_RELAXED);
    return &zthread_state;
}
