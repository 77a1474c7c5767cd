/* wdog: the per-thread CPU watchdog and the blocks that run with it switched off.
 *
 * A thread that runs an event loop arms its watchdog with sw_wdog_initialize.
 * A POSIX timer on the thread's own CPU-time clock then sends signal 26
 * (SIGVTALRM) to that thread after every period of CPU time it consumes. The
 * thread shows progress with sw_wdog_restart, which starts a new slot. On each
 * signal the handler reads the thread's CPU-time clock: the count is the
 * number of whole periods of CPU time used since the last restart (or
 * arming), however many signals the kernel has delivered so far (under
 * contention they bunch and lag). When the count reaches the limit (plus the
 * extension granted to the current slot, in whole seconds rounded up,
 * whatever the period), the watchdog reports the expiry under the trace
 * module "sw_wdog", and the process ends with abort(). So a thread that used
 * less than its limit of CPU time since its last restart never expires, and
 * one that used more expires at the next signal. A thread that sleeps or waits
 * in a system call consumes no CPU time and never expires.
 *
 * Settings, read on every arming from the environment (decimal):
 *   SW_WDOG_CPUHOG_TIMER  period in ms of thread CPU time, 10 to 5000, else 1000
 *   SW_WDOG_CPUHOG_LIMIT  periods allowed between restarts, 1 to 400, else 20
 * With the defaults a thread expires after 20 seconds of CPU time without a
 * restart.
 *
 * Each period is also charged to the event-library callback that the thread is
 * dispatching (evloop_check_cpu_hog), or, outside any dispatch, handed to the
 * process's auxiliary CPU-hog function when it has one.
 *
 * State is per thread: a 40-byte record (on the 32-bit target) made from the
 * tracked allocator on the thread's first call of any operation here, never
 * freed. All operations act on the calling thread only and none takes a lock.
 * Every operation that finds no record makes one; when that allocation fails,
 * the process ends with abort() after a level-0 message. A thread that ends
 * leaves its record, but its CPU-time timer is deleted as the thread exits.
 *
 * Signal 26 belongs to the watchdog: its action is installed on every arming,
 * process-wide, with SA_RESTART (calls that never restart after a handler,
 * such as poll or nanosleep, may fail with EINTR in an armed thread). It is
 * blocked in the arming thread while its timer is made and unblocked
 * afterwards. On a thread whose watchdog was never armed the handler does
 * nothing.
 *
 * Signals: sw_wdog_restart, sw_wdog_extend_current_slot and sw_wdog_running
 * are plain reads and stores of the thread's record once it has one, safe
 * also in that thread's signal handlers; arming, sw_wdog_initialize and the
 * disable blocks are for ordinary context only. Timers are not inherited: in
 * a forked child the watchdog is off (sw_wdog_running() is 0, disable blocks
 * switch nothing) until the child arms it again.
 */
#ifndef ZORVO_WDOG_H
#define ZORVO_WDOG_H

#include <zorvo/api.h>

#include <signal.h>
#include <stdint.h>
#include <sys/types.h> /* timer_t, also in a program built as strict ISO C */
#include <time.h>

ZORVO_BEGIN_DECLS

/* The watchdog state of one thread. Only its thread and that thread's signal
 * handler touch it. */
typedef struct sw_wdog_state {
    void *ctx;                /* the thread's event context (sw_wdog_initialize) */
    uint32_t enabled;         /* 1 while the CPU-time timer is armed */
    uint64_t last_restart_ms; /* timestamp_get_msec() of the last restart or arming */
    uint32_t timer_ms;        /* period in ms of thread CPU time; 0 until first armed */
    uint32_t limit;           /* periods allowed between restarts */
    uint32_t hog_count;       /* whole periods of CPU time used since the last
                                 restart, as of the last signal 26 */
    uint32_t extension_ms;    /* extension granted to the current slot */
    uint32_t hog_timer_id;    /* the event loop's one-second CPU-hog report timer */
    timer_t timer_id;         /* the CPU-time timer */
} sw_wdog_state;

/* Sets up the calling thread's watchdog for the event loop of `ctx` and arms
 * it: prepares the thread's CPU-hog accounting and, unless the process has an
 * auxiliary CPU-hog function, sets a timer on `ctx` that reports the heaviest
 * callbacks every second. `ctx` is the context whose loop the calling thread
 * runs. Returns 1; every failure ends the process with abort() after a
 * level-0 message (a timer that cannot be set on `ctx`, a null one included;
 * the failures of sw_wdog_arm).
 * Called again on the same thread it replaces the CPU-time timer (the settings
 * are read again); the report timer is kept when `ctx` is the same context,
 * and another context gets one of its own. */
ZORVO_API int sw_wdog_initialize(void *ctx) ZORVO_NOEXCEPT;

/* Shows progress: the count of periods and the extension go back to 0, and
 * the CPU time and the time of the last restart are those of now. The timer
 * keeps running. Cheap enough for every pass of a loop: two clock readings,
 * the thread CPU-time one a system call on Linux. */
ZORVO_API void sw_wdog_restart(void) ZORVO_NOEXCEPT;

/* Grants `ms` more milliseconds (wrapping at 32 bits) to the current slot, until
 * the next restart or arming. Counted in whole seconds rounded up: 1 to 1000
 * allow one period more, 1001 two, whatever the period. */
ZORVO_API void sw_wdog_extend_current_slot(uint32_t ms) ZORVO_NOEXCEPT;

/* 1 while the calling thread's watchdog is armed, else 0. */
ZORVO_API int sw_wdog_running(void) ZORVO_NOEXCEPT;

/* A process-wide flag, 0 at start, that nothing in the library reads.
 * zthread_enable() sets it to 1 (a relaxed atomic store, any thread) and
 * returns its address. */
ZORVO_API extern int32_t zthread_state;
ZORVO_API int32_t *zthread_enable(void) ZORVO_NOEXCEPT;

/* Arms the calling thread's watchdog: reads the settings, installs the handler
 * of signal 26, creates and arms the CPU-time timer (replacing one the thread
 * already has), and starts a fresh slot. A timer that cannot be created or set
 * for want of resources (EAGAIN) or by an interruption (EINTR) is tried again
 * a second later, four times in all. Returns 1; a failure ends the process
 * with abort() after a level-0 message. Loads backtrace()'s unwinder once per
 * process, so that the handler's backtraces never allocate. */
ZORVO_API int sw_wdog_arm(void) ZORVO_NOEXCEPT;

/* The SA_SIGINFO handler of signal 26. On an armed thread, a signal of its
 * timer (si_code SI_TIMER) brings the count up to the whole periods of CPU
 * time used since the last restart; any other signal 26 (sent from elsewhere
 * with tgkill, without `info`, or while the watchdog is switched off in a
 * disable block, when it is also reported with a backtrace) counts as one
 * period more. `info` may be null. Asynchronous-signal-safe: it allocates
 * nothing and leaves errno as it found it. Declared where <signal.h> offers
 * SA_SIGINFO handlers (siginfo_t); a program built as strict ISO C, without
 * the POSIX signal interfaces, sees the rest of this header. */
#ifdef SA_SIGINFO
ZORVO_API void sw_wdog_signal_handler(int signo, siginfo_t *info, void *uc) ZORVO_NOEXCEPT;
#endif

/* Reports the expiry of `state` (the CPU-hog report of `ctx`, or of the
 * calling thread for null, then the time since the last restart and the
 * count) and ends the process with abort(). Asynchronous-signal-safe. */
ZORVO_API __attribute__((noreturn)) void sw_wdog_expire(void *ctx, sw_wdog_state *state) ZORVO_NOEXCEPT;

/* --- disable blocks --- */

/* A function run with the watchdog switched off: the reason text, then the
 * block's `a` and `b`, passed on unchanged. */
typedef int32_t (*sw_wdog_block_fn)(const char *reason, uint64_t a, uint32_t b);

/* Calls fn(reason, a, b) once with the calling thread's watchdog switched off
 * and returns its result. The reason is formatted like printf (cut to 8191
 * characters) into a buffer of this block on the caller's stack (8 KiB), so
 * nested blocks and blocks of other threads never overwrite it while fn runs.
 *  - SW_WDOG_NO_BYPASS set (even empty): the request is refused with a
 *    message; fn runs with the watchdog as it is.
 *  - Watchdog armed on entry: its timer is deleted and its counters reset for
 *    the call; afterwards it is armed afresh (settings read again, new slot)
 *    and the event loop's dispatch in progress is exempted from CPU-hog
 *    accounting. The switch off and on are reported with the reason.
 *  - Not armed on entry (for instance inside another block): nothing is
 *    switched and nothing reported.
 *  - fn armed the watchdog itself: it is left as fn left it, with a message.
 * `fn` and `format` must not be null. Arming failures end the process as for
 * sw_wdog_arm. The calling thread's watchdog only; not async-signal-safe. */
ZORVO_API int32_t sw_wdog_disable_block(sw_wdog_block_fn fn, uint64_t a, uint32_t b, const char *format, ...)
    ZORVO_NOEXCEPT __attribute__((format(printf, 4, 5)));

ZORVO_END_DECLS

#endif
