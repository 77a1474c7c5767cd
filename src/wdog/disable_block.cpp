// Disable blocks: a function call with the calling thread's watchdog switched
// off, and switched on again afterwards.
#include "wdog_internal.h"
#include "ztrace_sw_wdog.h"

#include "error_text.h"

#include <zorvo/evloop.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <time.h>

namespace {

constexpr size_t kReasonSize = 8192;

} // namespace

extern "C" int32_t sw_wdog_disable_block(sw_wdog_block_fn fn, uint64_t a, uint32_t b, const char *format, ...) noexcept
{
    sw_wdog_state *s = wdog::state();
    bool was_running = wdog::load(s->enabled) != 0;
    void *ctx = s->ctx;

    // The reason lives in this block's frame: an inner block, or a block of
    // another thread, cannot overwrite it while fn runs, nor before this
    // block's own last message.
    char reason[kReasonSize];
    va_list ap;
    va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(reason, sizeof reason, format, ap);
#pragma GCC diagnostic pop
    va_end(ap);

    if (getenv("SW_WDOG_NO_BYPASS")) {
        zt_sw_wdog_BYPASS_REFUSED(reason);
        return fn(reason, a, b);
    }
    if (was_running) {
        zt_sw_wdog_DISABLING(reason);
        if (int err = wdog::delete_timer(s); err != 0) {
            zorvo::ErrorText e(err);
            zt_sw_wdog_TIMER_DELETE_FAILED(e.text);
        }
        wdog::store(s->enabled, 0u);
        wdog::new_slot(s);
    }

    int32_t result = fn(reason, a, b);

    if (wdog::load(s->enabled) != 0) {
        // fn armed the watchdog itself; it stays as fn left it.
        zt_sw_wdog_SUSPICIOUS_REENABLE(reason, reinterpret_cast<const void *>(fn),
                                       was_running ? "running" : "not running");
        return result;
    }
    if (was_running) {
        zt_sw_wdog_REENABLING(reason);
        sw_wdog_arm();
        evloop_cpuhog_disable(ctx);
    }
    return result;
}
