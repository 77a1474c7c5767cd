// Arming: the settings from the environment, the handler of signal 26, and the
// timer on the thread's CPU-time clock that sends it to the thread itself.
#include "stack_frames.h"
#include "wdog_internal.h"
#include "ztrace_sw_wdog.h"

#include "error_text.h"

#include <zorvo/evloop.h>
#include <zorvo/ztime.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr uint32_t kDefaultTimerMs = 1000;
constexpr long kMinTimerMs = 10;
constexpr long kMaxTimerMs = 5000;
constexpr uint32_t kDefaultLimit = 20;
constexpr long kMinLimit = 1;
constexpr long kMaxLimit = 400;
constexpr int kAttempts = 4;

constinit std::atomic<bool> g_unwinder_loaded{false};

// A setting's value when it lies in [lo, hi]; the default otherwise, also for
// a text that is not a number (it reads as 0). Compared as long, so that a
// huge number cannot wrap into the range.
uint32_t setting(const char *text, long lo, long hi, uint32_t fallback) noexcept
{
    long v = strtol(text, nullptr, 10);
    return v >= lo && v <= hi ? static_cast<uint32_t>(v) : fallback;
}

// The unwinder sets up its register table on its first walk; doing it here
// keeps that out of the handler's backtraces.
void load_unwinder() noexcept
{
    if (g_unwinder_loaded.load(std::memory_order_acquire))
        return;
    void *frame[1];
    (void)zorvo::stack::frames(frame, 1);
    g_unwinder_loaded.store(true, std::memory_order_release);
}

// Runs `call` (0 or an errno value) until it succeeds, retrying EAGAIN and
// EINTR after a second, kAttempts times in all; returns the last error.
template <class F> int with_retries(F call) noexcept
{
    for (int attempt = 1;; ++attempt) {
        int err = call();
        if (err == 0 || (err != EAGAIN && err != EINTR) || attempt == kAttempts)
            return err;
        sleep(1);
    }
}

sigset_t watchdog_signal() noexcept
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGVTALRM);
    return set;
}

// The period as message 8 shows it; a long of the 32-bit target holds
// periods up to 4294 ms, longer ones show as its maximum.
unsigned long period_ns(uint32_t timer_ms) noexcept
{
    uint64_t ns = uint64_t{timer_ms} * 1000000u;
    return ns > ULONG_MAX ? ULONG_MAX : static_cast<unsigned long>(ns);
}

} // namespace

extern "C" int sw_wdog_arm(void) noexcept
{
    sw_wdog_state *s = wdog::state();
    wdog::trace_module();
    load_unwinder();
    // A thread armed already gets a new timer in place of the old one.
    bool replacing = wdog::load(s->enabled) != 0;

    wdog::store(s->limit, kDefaultLimit);
    wdog::store(s->timer_ms, kDefaultTimerMs);
    wdog::store(s->enabled, 0u);
    if (const char *text = getenv("SW_WDOG_CPUHOG_TIMER")) {
        zt_sw_wdog_TIMER_SETTING(text);
        wdog::store(s->timer_ms, setting(text, kMinTimerMs, kMaxTimerMs, kDefaultTimerMs));
    }
    if (const char *text = getenv("SW_WDOG_CPUHOG_LIMIT")) {
        zt_sw_wdog_LIMIT_SETTING(text);
        wdog::store(s->limit, setting(text, kMinLimit, kMaxLimit, kDefaultLimit));
    }
    wdog::store(s->hog_count, 0u);
    wdog::store(s->extension_ms, 0u);

    uint32_t timer_ms = s->timer_ms;
    struct itimerspec period = {};
    period.it_value.tv_sec = static_cast<time_t>(timer_ms / 1000);
    period.it_value.tv_nsec = static_cast<long>(timer_ms % 1000) * 1000000L;
    period.it_interval = period.it_value;
    zt_sw_wdog_TIMER_SET(period_ns(timer_ms), s->limit);

    struct sigaction action = {};
    action.sa_sigaction = sw_wdog_signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    if (sigaction(SIGVTALRM, &action, nullptr) != 0) {
        zorvo::ErrorText e(errno);
        zt_sw_wdog_SIGACTION_FAILED(e.text);
        abort();
    }

    // Blocked until the record is whole again: the handler never sees it half-set.
    sigset_t set = watchdog_signal();
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        zorvo::ErrorText e(rc);
        zt_sw_wdog_BLOCK_FAILED(e.text);
        abort();
    }
    if (replacing)
        wdog::delete_timer(s);

    struct sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGVTALRM;
    event._sigev_un._tid = gettid();
    timer_t timer = {};
    if (int err = with_retries([&] { return timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &timer) == 0 ? 0 : errno; });
        err != 0) {
        zorvo::ErrorText e(err);
        zt_sw_wdog_TIMER_CREATE_FAILED(e.text);
        abort();
    }
    s->timer_id = timer;
    wdog::timer_created();
    if (int err = with_retries([&] { return timer_settime(timer, 0, &period, nullptr) == 0 ? 0 : errno; });
        err != 0) {
        zorvo::ErrorText e(err);
        zt_sw_wdog_TIMER_SETTIME_FAILED(e.text);
        abort();
    }

    // The slot starts once the timer runs: CPU time of the set-up is not held
    // against it.
    wdog::new_slot(s);
    wdog::store(s->last_restart_ms, timestamp_get_msec());
    wdog::store(s->enabled, 1u);
    wdog::watch_thread_exit(s);

    if (int rc = pthread_sigmask(SIG_UNBLOCK, &set, nullptr); rc != 0) {
        zorvo::ErrorText e(rc);
        zt_sw_wdog_UNBLOCK_FAILED(e.text);
        abort();
    }
    return 1;
}

extern "C" int sw_wdog_initialize(void *ctx) noexcept
{
    sw_wdog_state *s = wdog::state();
    // A thread set up again on the same loop keeps the report timer it has.
    bool has_report_timer = s->hog_timer_id != 0 && s->ctx == ctx;
    s->ctx = ctx;
    evloop_init_cpuhog_buf();
    if (evloop_aux_cpuhog_fn() == nullptr && !has_report_timer) {
        evloop_time_t first = evloop_now_time();
        evloop_time_t second = evloop_cons_time(1, 0);
        first.sec += 1;
        if (evloop_set_timer(ctx, evloop_display_cpuhog, nullptr, first, second, &s->hog_timer_id, nullptr) != 0) {
            zt_sw_wdog_HOG_TIMER_FAILED();
            abort();
        }
    }
    return sw_wdog_arm();
}
