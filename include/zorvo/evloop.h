/* evloop: the system's event library (host service, libzevloop).
 *
 * An event context runs one event loop. It belongs to the thread that runs it
 * (evloop_run, evloop_run_once): descriptors and timers are registered and
 * their callbacks run in that thread. Only evloop_stop may be called from
 * another thread, or from a signal handler. Registering from another thread
 * while the loop is not running is allowed (the loop's thread must then be
 * started after the registration, as pthread_create orders it).
 *
 * CPU-hog accounting: a watchdog that counts periods of a thread's CPU time
 * (from a signal handler on that thread) charges each period to the callback
 * that the thread is dispatching (evloop_check_cpu_hog). evloop_display_cpuhog
 * reports the heaviest callbacks through the trace facility (module "evloop").
 * Accounting is per thread, prepared by evloop_init_cpuhog_buf; the calls that
 * a signal handler makes (evloop_dispatch_ctx, evloop_check_cpu_hog,
 * evloop_display_cpuhog, evloop_aux_cpuhog_fn, evloop_inform_hog_backtrace)
 * are async-signal-safe: no allocation, no lock.
 *
 * Errors are negative errno values.
 */
#ifndef ZORVO_EVLOOP_H
#define ZORVO_EVLOOP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define EVLOOP_NOEXCEPT noexcept
#else
#define EVLOOP_NOEXCEPT
#endif

#define EVLOOP_API __attribute__((visibility("default")))

/* Events of a descriptor: what evloop_select_fd waits for, and what its
 * callback is told. EVLOOP_ERROR: the descriptor cannot be polled any longer
 * (the callback is not called again). */
#define EVLOOP_READ 1
#define EVLOOP_WRITE 2
#define EVLOOP_ERROR 8

/* A point on the loop's clock (CLOCK_MONOTONIC), or a span of it. */
typedef struct evloop_time {
    int64_t sec;
    int32_t nsec; /* 0 to 999999999 */
} evloop_time_t;

/* Descriptor callback: the context, the registration's argument, the descriptor
 * and the events that are ready. */
typedef void (*evloop_fd_cb)(void *ctx, void *arg, int fd, int events);

/* Timer callback: the context, the registration's argument, the timer's
 * identifier, how many times the timer has fired (this time included), its
 * interval in milliseconds (0 for a one-shot timer) and how many milliseconds
 * after its due time it runs. */
typedef void (*evloop_timer_cb)(void *ctx, void *arg, uint32_t timer_id, uint32_t fired,
                                uint32_t interval_ms, uint32_t late_ms);

/* The process's auxiliary CPU-hog function: called by a watchdog for a period
 * that no dispatch can be charged with, with the period and the watchdog's limit. */
typedef void (*evloop_aux_cpuhog_t)(uint32_t timer_ms, uint32_t limit);

/* --- contexts and loops --- */

/* A new event context, or null with errno set: ENOMEM, or EMFILE (ENFILE)
 * when the descriptors it needs are not free, also for the first context of
 * a process, which makes the event library's process-wide descriptors as
 * well. Any thread; the context belongs to the thread that runs it. */
EVLOOP_API void *evloop_create(void) EVLOOP_NOEXCEPT;

/* Releases a context with all its registrations. Not while its loop runs (a
 * running context is left as it is), and not from one of its callbacks. Null
 * is allowed. The thread that runs the context, or any thread once it no
 * longer runs it. */
EVLOOP_API void evloop_destroy(void *ctx) EVLOOP_NOEXCEPT;

/* Dispatches until evloop_stop, also when nothing is registered. Returns 0, or
 * -EINVAL for a null context, -EBUSY when the context's loop already runs. A
 * stop requested before the call makes it return at once; each stop ends one run. */
EVLOOP_API int evloop_run(void *ctx) EVLOOP_NOEXCEPT;

/* Dispatches what is ready, waiting at most timeout_ms for something to become
 * ready (0: no wait, negative: until something is). Returns the number of
 * callbacks run, -EINVAL or -EBUSY as evloop_run. */
EVLOOP_API int evloop_run_once(void *ctx, int timeout_ms) EVLOOP_NOEXCEPT;

/* Ends evloop_run of this context. Thread-safe and async-signal-safe. */
EVLOOP_API void evloop_stop(void *ctx) EVLOOP_NOEXCEPT;

/* The context whose callback the calling thread is running, or null.
 * Async-signal-safe. */
EVLOOP_API void *evloop_dispatch_ctx(void) EVLOOP_NOEXCEPT;

/* --- descriptors --- */

/* Calls cb(ctx, arg, fd, ready events) whenever fd is ready for one of the
 * events (EVLOOP_READ, EVLOOP_WRITE), until evloop_deselect_fd. Level
 * triggered: a callback that leaves data unread is called again on the next
 * pass. `name` (a text that outlives the registration, or null) names the
 * callback in CPU-hog reports. `handle`, when not null, receives an identifier
 * for evloop_deselect_fd.
 * Returns 0; -EINVAL for a null context or callback, a negative descriptor or
 * no event; -EEXIST when fd is already selected in this context; -ENOMEM; or
 * the error of registering fd with the kernel (-EPERM for a regular file).
 * On failure errno is set to the error as well. */
EVLOOP_API int evloop_select_fd(void *ctx, int fd, int events, evloop_fd_cb cb, void *arg,
                                uint32_t *handle, const char *name) EVLOOP_NOEXCEPT;

/* Ends a selection; its callback is not called again, also within the current
 * pass. Returns 0 or -ENOENT. */
EVLOOP_API int evloop_deselect_fd(void *ctx, uint32_t handle) EVLOOP_NOEXCEPT;

/* --- timers and time --- */

/* The loop clock's current time. Async-signal-safe. */
EVLOOP_API evloop_time_t evloop_now_time(void) EVLOOP_NOEXCEPT;

/* A time value of sec seconds and nsec nanoseconds, nsec carried into seconds.
 * Only computes: any thread, async-signal-safe. */
EVLOOP_API evloop_time_t evloop_cons_time(int64_t sec, int64_t nsec) EVLOOP_NOEXCEPT;

/* Sets a timer that first fires at `first` (a time of evloop_now_time; a time
 * already past fires on the next pass) and then every `interval` (zero: once).
 * Times are kept in whole milliseconds, an interval rounded up. `id`, when not
 * null, receives the timer's identifier (never 0); `name` as for
 * evloop_select_fd. Returns 0; -EINVAL for a null context or callback or a
 * negative interval; -ENOMEM. */
EVLOOP_API int evloop_set_timer(void *ctx, evloop_timer_cb cb, void *arg, evloop_time_t first,
                                evloop_time_t interval, uint32_t *id, const char *name) EVLOOP_NOEXCEPT;

/* Cancels a timer; a one-shot timer that has fired is gone already. Returns 0
 * or -ENOENT. */
EVLOOP_API int evloop_cancel_timer(void *ctx, uint32_t id) EVLOOP_NOEXCEPT;

/* --- CPU-hog accounting --- */

/* Prepares (or clears) the calling thread's accounting, and registers the
 * trace module "evloop" so that reports from a signal handler find it. Until
 * then nothing is charged on the thread. Returns 0. The calling thread only,
 * in ordinary context. */
EVLOOP_API int evloop_init_cpuhog_buf(void) EVLOOP_NOEXCEPT;

/* Charges `period_ms` of CPU time to the callback that ctx is dispatching on
 * the calling thread. Returns 0 when charged; -EINVAL for a null context;
 * -ESRCH when ctx is not dispatching on this thread; -ENODEV when the thread's
 * accounting is not prepared; -EAGAIN when the period is not charged to the
 * callback: the thread is capturing a backtrace (evloop_inform_hog_backtrace),
 * or the dispatch was exempted (evloop_cpuhog_disable). Periods that the
 * table cannot hold (more than 32 callbacks) are counted as one "other".
 * Async-signal-safe. */
EVLOOP_API int evloop_check_cpu_hog(void *ctx, uint32_t period_ms) EVLOOP_NOEXCEPT;

/* Reports the heaviest callbacks since the last report (at most 5, heaviest
 * first, at level 5), with the time each was charged since then and in all,
 * then starts a new report period. Reports nothing when nothing was charged.
 * A null ctx reports the calling thread's accounting; otherwise that of the
 * thread that runs ctx. Its type is that of a timer callback, so it can be set
 * as one; the other arguments are not used. Async-signal-safe. */
EVLOOP_API void evloop_display_cpuhog(void *ctx, void *arg, uint32_t timer_id, uint32_t fired,
                                      uint32_t interval_ms, uint32_t late_ms) EVLOOP_NOEXCEPT;

/* Exempts the dispatch in progress on ctx from the accounting: the periods
 * already charged to it are taken back, and none of the rest of the dispatch
 * are charged. For a dispatch that rightly ran long work with its watchdog
 * switched off. Returns 0, -EINVAL for a null context, or -ESRCH when ctx is
 * not dispatching. */
EVLOOP_API int evloop_cpuhog_disable(void *ctx) EVLOOP_NOEXCEPT;

/* on = 1 before the calling thread captures a backtrace, 0 after it: periods
 * charged in between are counted as backtrace time, not against the callback
 * (a capture may be slow). Calls nest. Returns the nesting depth before the
 * call. Async-signal-safe. */
EVLOOP_API int evloop_inform_hog_backtrace(int on) EVLOOP_NOEXCEPT;

/* The process's auxiliary CPU-hog function, or null. Async-signal-safe. */
EVLOOP_API evloop_aux_cpuhog_t evloop_aux_cpuhog_fn(void) EVLOOP_NOEXCEPT;

/* Sets (or, with null, removes) the auxiliary CPU-hog function. Any thread
 * (an atomic store); the function must be async-signal-safe, since the
 * watchdog calls it from its signal handler. */
EVLOOP_API void evloop_set_aux_cpuhog_fn(evloop_aux_cpuhog_t fn) EVLOOP_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
