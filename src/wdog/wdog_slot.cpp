// The current slot, from one restart (or arming) to the next: what the thread
// has used of it, judged by its own CPU-time clock, and the signals that came
// from elsewhere. Restart and extension act on it.
#include "wdog_internal.h"

#include <zorvo/ztime.h>

#include <time.h>

namespace {

// The thread's CPU time when its slot began. Only the thread and its own
// signal handler touch these; initial-exec keeps the handler off the TLS
// resolver.
constinit thread_local uint64_t tls_slot_cpu_ns [[gnu::tls_model("initial-exec")]] = 0;
// Signals of the slot that were not the thread's armed timer: sent from
// elsewhere, or taken while switched off. Each counts as a period.
constinit thread_local uint32_t tls_slot_foreign [[gnu::tls_model("initial-exec")]] = 0;

struct timespec timespec_of(uint64_t ns) noexcept
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000u);
    ts.tv_nsec = static_cast<long>(ns % 1000000000u);
    return ts;
}

} // namespace

namespace wdog {

uint64_t thread_cpu_ns() noexcept
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void new_slot(sw_wdog_state *s) noexcept
{
    // The count last: a signal taken half-way sees at worst a count of the
    // old slot that is then set back.
    store(tls_slot_cpu_ns, thread_cpu_ns());
    store(tls_slot_foreign, 0u);
    store(s->extension_ms, 0u);
    store(s->hog_count, 0u);
}

uint32_t count_signal(sw_wdog_state *s, bool from_timer, uint32_t threshold) noexcept
{
    bool armed = load(s->enabled) != 0;
    uint32_t foreign = load(tls_slot_foreign);
    if (!armed || !from_timer)
        store(tls_slot_foreign, ++foreign);
    uint32_t count = foreign;
    if (armed) {
        // The kernel's deliveries of a CPU-time timer bunch under contention
        // and lag behind the time used; the clock itself does not.
        uint64_t used_ns = thread_cpu_ns() - load(tls_slot_cpu_ns);
        uint64_t period_ns = uint64_t{load(s->timer_ms)} * 1000000u;
        uint64_t periods = used_ns / period_ns;
        count += periods > UINT32_MAX - count ? UINT32_MAX - count : static_cast<uint32_t>(periods);
        if (from_timer && count < threshold) {
            // The timer's periods run from its arming, not from the restart:
            // its next delivery could come up to a period after the thread
            // reaches its threshold. Brought forward to that moment, the
            // expiry comes within the kernel's tick of it.
            uint64_t due_ns = uint64_t{threshold - foreign} * period_ns - used_ns;
            // Never 0, which would disarm the timer: the count is below the
            // threshold, so the time used is short of it.
            if (due_ns < period_ns) {
                struct itimerspec next = {};
                next.it_value = timespec_of(due_ns);
                next.it_interval = timespec_of(period_ns);
                timer_settime(s->timer_id, 0, &next, nullptr);
            }
        }
    }
    store(s->hog_count, count);
    return count;
}

} // namespace wdog

extern "C" void sw_wdog_restart(void) noexcept
{
    sw_wdog_state *s = wdog::state();
    wdog::new_slot(s);
    wdog::store(s->last_restart_ms, timestamp_get_msec());
}

extern "C" void sw_wdog_extend_current_slot(uint32_t ms) noexcept
{
    sw_wdog_state *s = wdog::state();
    wdog::store(s->extension_ms, wdog::load(s->extension_ms) + ms);
}
