/* signal: the process's signal table, crash backtraces and fault reporting.
 *
 * One process-wide table has an entry per signal number (1 to 64). An entry
 * makes its signal
 *  - asynchronous (ZSIGNAL_F_ASYNC): blocked in the owner thread and read
 *    through a signal descriptor on the owner's event loop; each arrival runs
 *    the pre-handler (with ZSIGNAL_F_PRE), raises `count` and runs `handler`
 *    in ordinary program context;
 *  - ignored (ZSIGNAL_F_IGNORE without ZSIGNAL_F_ASYNC): SIG_IGN;
 *  - synchronous (neither): caught on an alternate stack, where only the
 *    pre-handler runs, in signal context. A fault signal (SIGSEGV, SIGBUS,
 *    SIGILL, SIGFPE, SIGTRAP, SIGSYS) whose pre-handler returns, or that has
 *    none, then takes its default action, so the process ends as it would
 *    without the table.
 *
 * zorvo_signal_init must be the process's first call here, from the thread
 * that runs the event loop of `ctx`: that thread becomes the owner. It writes
 * four entries of its own before the caller's list: SIGUSR1, SIGUSR2 and
 * SIGPIPE ignored, SIGURG asynchronous with the backtrace pre-handler and
 * handler (below). Set-up failures are printed on standard error; messages go
 * to the trace module "zsignal".
 *
 * Results: 0, 22 (EINVAL) for a refused request, the errno value of a failed
 * system call, or the event library's (negative) result when the descriptor
 * cannot be registered. None of the table's calls is async-signal-safe; only
 * the owner thread may call zorvo_signal_init and zorvo_signal_install_handler
 * (another thread's call ends the process with abort() after a level-0
 * message). A forked child is not the owner: it cannot install, and its loop
 * drops the signals it reads. The table takes no lock: change it from one
 * thread at a time.
 *
 * Signal 26 (SIGVTALRM) belongs to the CPU watchdog (zorvo/wdog.h); give it no
 * entry here.
 */
#ifndef ZORVO_SIGNAL_H
#define ZORVO_SIGNAL_H

#include <zorvo/api.h>

#include <stddef.h>
#include <stdint.h>

ZORVO_BEGIN_DECLS

#define ZSIGNAL_F_ASYNC 1u
#define ZSIGNAL_F_PRE 2u
#define ZSIGNAL_F_IGNORE 4u

typedef struct zsignal_entry zsignal_entry;

/* An asynchronous entry's handler: the entry's context and argument, and the
 * table entry itself. Runs in the owner's event loop. */
typedef void (*zsignal_handler_t)(void *ctx, void *arg, zsignal_entry *entry);
/* A pre-handler, given the signal number; in signal context for synchronous entries. */
typedef void (*zsignal_pre_handler_t)(int signo);

/* One table entry, and the element of the list given to zorvo_signal_init.
 * Seven 32-bit fields on the 32-bit target. */
struct zsignal_entry {
    int32_t signo;                     /* 1 to 64; 0 a free entry; -1 ends a caller's list */
    zsignal_handler_t handler;         /* asynchronous entries; may be null */
    void *arg;                         /* passed to handler */
    void *ctx;                         /* event context; always set by the table */
    uint32_t count;                    /* handler calls so far */
    uint32_t flags;                    /* ZSIGNAL_F_* */
    zsignal_pre_handler_t pre_handler; /* with ZSIGNAL_F_PRE */
};

/* Sets up the table: the owner thread, an alternate signal stack for the
 * calling thread, the four default entries, then the entries of `list`
 * (ended by signo -1; null for none), which replace defaults of the same
 * number. An entry of the list numbered 0, below -1 or above 64 ends the
 * process through zassert. Asynchronous signals are blocked in the calling
 * thread (threads it creates later inherit that) and read from a signal
 * descriptor registered with `ctx`.
 * Returns 0; 22 when called a second time (or after any other call of this
 * family) or when the alternate stack cannot be set up; the errno value of a
 * failing sigaddset or sigaction; or the result of the descriptor step
 * (errno of sigprocmask or signalfd, or the event library's result). A call
 * that fails part-way keeps what it did.
 * The alternate stack holds the processor's signal frame (sysconf
 * _SC_MINSIGSTKSZ, the kernel's AT_MINSIGSTKSZ: over 3 KiB with AVX-512) and
 * 32 KiB more, rounded up to whole pages: 36 KiB on 32-bit ARM and on most
 * x86-64 machines. The library's own deepest path in signal context (a signal
 * without an entry, its assertion reported through the error log and the
 * trace) takes 9 to 12 KiB of it, the frame included; the rest is a
 * pre-handler's, for its messages and a signal on top of it. The stack is
 * mapped with an inaccessible page below it, so that an overflow faults
 * instead of writing over other memory; only the pages a handler touches take
 * memory. */
ZORVO_API int zorvo_signal_init(void *ctx, zsignal_entry *list) ZORVO_NOEXCEPT;

/* Makes `signo` asynchronous with `handler`, read through the descriptor
 * (registered with `ctx` if this is the first asynchronous signal). With a null
 * handler the signal is ignored instead, and its entry is in use all the same.
 * Returns 0; 22 for a number outside 1 to 64 or a signal that has an entry
 * (among them the four defaults); the errno value of a failed call. A number
 * that the C library refuses, 32 and 33 (kept for its threads) or SIGKILL and
 * SIGSTOP without a handler (they cannot be ignored), gives 22 with the
 * failure printed and leaves the table as it was: no entry, so that the
 * number's count fails as for any signal without one. */
ZORVO_API int zorvo_signal_install_handler(void *ctx, int signo, zsignal_handler_t handler, void *arg) ZORVO_NOEXCEPT;

/* Removes `signo` from the asynchronous set (it stays blocked), makes it
 * ignored and frees its entry. A valid number without an entry is made
 * ignored. Returns 0; 22 for an invalid number; the errno value of a failed
 * call. May be called from any thread. */
ZORVO_API int zorvo_signal_uninstall_handler(int signo) ZORVO_NOEXCEPT;

/* How often an asynchronous entry's signal was dispatched (its handler
 * called, when it has one); 0 for other entries. A signal without an entry ends the process through
 * zassert. Any thread; a plain read of a counter that only the owner thread
 * writes. */
ZORVO_API uint32_t zorvo_signal_get_count(int signo) ZORVO_NOEXCEPT;

/* The table's dispatcher: the sigaction handler of synchronous entries, run
 * in signal context on the alternate stack. Acts only in the owner thread
 * (in another thread a fault signal takes its default action, anything else
 * is dropped). A number without an entry ends the process through zassert.
 * Async-signal-safe as far as the entry's pre-handler is. */
ZORVO_API void zsignal_dispatch(int signo) ZORVO_NOEXCEPT;

/* The descriptor step: blocks the asynchronous set in the calling thread,
 * gives the descriptor the set (creating it the first time) and registers a
 * new descriptor with `ctx`. Returns 0 or an error as zorvo_signal_init, with
 * the failure printed on standard error; a descriptor the loop refused is
 * closed, so the next call makes and registers a new one. The owner thread's
 * call; not async-signal-safe. */
ZORVO_API int zsignal_update_fd(void *ctx) ZORVO_NOEXCEPT;

/* The event loop's callback for the descriptor: reads one record and
 * dispatches it (in the owner thread only): the pre-handler, the count and
 * the handler, in the loop's ordinary context. A read that finds nothing
 * (EAGAIN) does nothing; another failed read is reported at level 3. */
ZORVO_API void zsignal_fd_ready(void *ctx, void *arg, int fd, int events) ZORVO_NOEXCEPT;

/* --- crash backtraces and fault reporting --- */

#define ZSIGNAL_BKTRACE_MAX 256

/* The frames saved by the SIGURG pre-handler, and how many are valid.
 * Written and read in the owner thread's loop. */
ZORVO_API extern void *SIG_BKTRACE_FRAMES[ZSIGNAL_BKTRACE_MAX];
ZORVO_API extern int32_t SIG_BKTRACE_SIZE;

/* SIGURG's pre-handler: saves the calling thread's stack into
 * SIG_BKTRACE_FRAMES (up to ZSIGNAL_BKTRACE_MAX frames) and their number into
 * SIG_BKTRACE_SIZE. Async-signal-safe once backtrace() is loaded, which
 * zorvo_signal_init makes sure of. */
ZORVO_API void zsignal_capture_backtrace(int signo) ZORVO_NOEXCEPT;

/* SIGURG's handler: writes "Process PID: <pid>\n" and the saved frames as text
 * followed by " \n" into the file named by PROC_SCOREBOARD_BKTRACE_FILE
 * (created or truncated; never through a symbolic link in its last part,
 * never waiting for the reader of a FIFO; mode 0666 less the umask). At most 511 characters of frames are written.
 * With no frames to write the file is left empty. Each step is reported under
 * "zsignal" (levels 5 and 7; level 3 for an unset variable, a file that cannot
 * be opened, no frames). Runs in the loop: not async-signal-safe (stdio). */
ZORVO_API void zsignal_write_backtrace(void *ctx, void *arg, zsignal_entry *entry) ZORVO_NOEXCEPT;

/* Fills `frames` with up to `capacity` return addresses of the calling thread,
 * innermost first, telling the event library that a capture is in progress
 * (CPU-hog periods during it are not charged to the running callback). The
 * number of frames is not returned: entries past the stack's depth are left
 * as they were, so clear the array first. Any thread; async-signal-safe once
 * backtrace() is loaded (zorvo_signal_init and the watchdog's arming load it). */
ZORVO_API void tavel_get_traceback(void **frames, int capacity) ZORVO_NOEXCEPT;

/* Writes three lines of the stack-unwinding simulator's statistics at
 * *cursor, within *room bytes. Moves the cursor to the start of the third line
 * (reducing *room by as much) and returns the third line's length as snprintf
 * reports it. With less room than the lines need (211 characters and the
 * terminator hold any counters), the text is cut and the cursor never passes
 * the buffer's terminator. Neither pointer may be null. Any thread; not
 * async-signal-safe (snprintf). */
ZORVO_API int get_backtrace_stats(char **cursor, size_t *room) ZORVO_NOEXCEPT;

/* Tells the parent process of a fault: the first real-time signal on the
 * boards whose catalogue says so, SIGUSR1 elsewhere; nothing when the parent is
 * process 1. The board subtype is read afresh (a subtype that cannot be read
 * gives SIGUSR1), then the signal is sent with kill() and the processor
 * yielded. Any thread; it reads the board through the location services, so
 * keep it out of signal handlers. */
ZORVO_API void send_fault_signal_to_parent(void) ZORVO_NOEXCEPT;

/* Ends the process with abort(). Any thread; async-signal-safe. */
ZORVO_API __attribute__((noreturn)) void zorvo_crashdump(void) ZORVO_NOEXCEPT;

/* Replaceable hooks. The library calls them through the dynamic symbol table,
 * so a definition in the executable (or a library loaded before libzorvo)
 * replaces these, for the library's own calls too. They must be callable in
 * signal context. */
ZORVO_API int process_bay_is_exiting(void) ZORVO_NOEXCEPT;          /* 0 */
ZORVO_API int is_safe_to_run_sig_handler_of(void) ZORVO_NOEXCEPT;   /* 1 */
ZORVO_API void *set_backtrace_ucontext(void *uc) ZORVO_NOEXCEPT;    /* uc */
ZORVO_API void mark_process_for_early_notify(void) ZORVO_NOEXCEPT;  /* nothing */

ZORVO_END_DECLS

#endif
