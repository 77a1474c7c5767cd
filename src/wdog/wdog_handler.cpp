// The handler of signal 26: the CPU time the thread has used of its slot,
// judged in signal context on the thread that consumed it.
#include "wdog_internal.h"
#include "ztrace_sw_wdog.h"

#include <zorvo/evloop.h>
#include <zorvo/signal.h>
#include <zorvo/ztime.h>
#include <zorvo/ztrace.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace {

// The limit plus the extension in whole seconds rounded up, whatever the
// period. Rounded without adding first, so an extension near 2^32 ms cannot
// wrap to nothing.
uint32_t threshold(uint32_t limit, uint32_t extension_ms) noexcept
{
    return limit + extension_ms / 1000 + (extension_ms % 1000 != 0);
}

// Every call below is async-signal-safe: the hooks must be; the event
// library's accounting calls and the trace emitters allocate nothing and take
// no lock; backtrace() has its unwinder loaded since the thread was armed.
void count_period(sw_wdog_state *s, siginfo_t *info) noexcept
{
    void *d = evloop_dispatch_ctx();
    if (wdog::load(s->enabled) == 0) {
        // A signal while switched off: a timer that could not be deleted, or
        // one sent from elsewhere. It is reported and still counted.
        if (info)
            zt_sw_wdog_DISABLED_SIGNAL(info->si_pid, static_cast<unsigned long>(info->si_band), info->si_code);
        else
            zt_sw_wdog_DISABLED_SIGNAL_NO_INFO();
        for (ztscope_start_indent(); ztscope_once_indent(); ztscope_end_indent())
            ztrace_backtrace_wrapper(ztrace_last_module_id(), static_cast<uint8_t>(ztrace_last_level() & 0xff));
    }
    // Only a signal of the armed timer is judged by the CPU time alone.
    bool from_timer = info && info->si_code == SI_TIMER;
    uint32_t limit = threshold(wdog::load(s->limit), wdog::load(s->extension_ms));
    if (wdog::count_signal(s, from_timer, limit) >= limit)
        sw_wdog_expire(d, s);
    uint32_t timer_ms = wdog::load(s->timer_ms);
    if (d)
        evloop_check_cpu_hog(d, timer_ms);
    else if (evloop_aux_cpuhog_t aux = evloop_aux_cpuhog_fn())
        aux(timer_ms, wdog::load(s->limit));
}

} // namespace

extern "C" void sw_wdog_signal_handler(int, siginfo_t *info, void *uc) noexcept
{
    int saved_errno = errno;
    // A thread without a record, or never armed, has nothing to count: making
    // a record here would allocate in signal context.
    sw_wdog_state *s = wdog::current();
    if (is_safe_to_run_sig_handler_of() != 0 && s && wdog::load(s->timer_ms) != 0) {
        set_backtrace_ucontext(uc);
        count_period(s, info);
        set_backtrace_ucontext(nullptr);
    }
    errno = saved_errno;
}

extern "C" void sw_wdog_expire(void *ctx, sw_wdog_state *s) noexcept
{
    evloop_display_cpuhog(ctx, nullptr, 0, 0, 0, 0);
    zt_sw_wdog_EXPIRED(timestamp_get_msec() - wdog::load(s->last_restart_ms), wdog::load(s->hog_count));
    abort();
}
