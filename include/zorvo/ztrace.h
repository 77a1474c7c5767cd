/* ztrace: the system's binary trace facility (host service, libztrace).
 *
 * A diagnostic is a record of a message's identity (catalogue, message index),
 * its module, its level word and its raw arguments. Texts are never formatted at
 * run time: they stay in the emitting object's ELF sections, and ztrace-decode
 * turns a recorded trace back into text off line.
 *
 * Code does not call the ztrace_emit_* functions by hand: a message catalogue,
 * turned into typed emitters by the build (zorvo_trace_catalogue() in CMake),
 * does it, so that a call whose arguments do not fit its text does not compile.
 *
 * Recording:
 *  - goes to the file named by ZTRACE_FILE, or <program>.<pid>.ztr in ZTRACE_DIR
 *    (default /tmp/ztrace, created when missing); ZTRACE_SIZE gives the file's
 *    size in MiB (1 to 1024, default 4), whose blocks are reserved as they
 *    are used; ZTRACE_DIR_MAX (MiB, default 64, 0 none) is the directory's
 *    budget, kept by removing its oldest unheld trace files at set-up. Processes of every user share the
 *    default directory: the recorder makes it 01777, as /tmp is, and records
 *    nothing when what it finds there is not safe to share: a link, a
 *    directory of a user other than root and this one, or one that others may
 *    write to without the sticky bit (one of this user's own gets the bit);
 *  - owns its file: the process holds an exclusive flock() on it while it lives.
 *    A file that another live process holds is never truncated or replaced: the
 *    process records into <stem>-<k>.ztr beside it (k = 1, 2, ...; the stem is
 *    the name without ".ztr") and says so once through the error log
 *    (%ZTRACE-FILE_TAKEN). A forked child starts a file of its own with its
 *    first message, and its parent's trace goes on intact;
 *  - keeps messages up to ZTRACE_LEVEL (0 to 7, default 6); level 0 is always kept;
 *  - starts with the process's first module registration or message, which
 *    creates and maps the file; a process whose file cannot be made (also one
 *    whose file size limit, RLIMIT_FSIZE, is below the file's size) records
 *    nothing, and every call still returns normally;
 *  - is async-signal-safe and thread-safe: no malloc, no lock, no system call on
 *    the emit path once the thread has its space in the file;
 *  - survives the end of the process by abort() or SIGKILL.
 *
 * Levels sit in the top byte of a 32-bit level word and flags in its low byte:
 * ZTRACE_LEVEL_WORD(level, flags).
 */
#ifndef ZORVO_ZTRACE_H
#define ZORVO_ZTRACE_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#define ZTRACE_NOEXCEPT noexcept
#else
#define ZTRACE_NOEXCEPT
#endif

#define ZTRACE_API __attribute__((visibility("default")))

/* A cast that reads as one in both languages (C++ users may build with -Wold-style-cast). */
#ifdef __cplusplus
#define ZTRACE_CAST(type, x) static_cast<type>(x)
#else
#define ZTRACE_CAST(type, x) ((type)(x))
#endif
/* A pointer's bits as an integer, in both languages. */
#ifdef __cplusplus
#define ZTRACE_PTR_BITS(p) reinterpret_cast<uintptr_t>(p)
#else
#define ZTRACE_PTR_BITS(p) ((uintptr_t)(p))
#endif

enum {
    ZTRACE_FATAL = 0,   /* always followed at once by abort() */
    ZTRACE_ERROR = 3,
    ZTRACE_NOTABLE = 5,
    ZTRACE_INFO = 6,
    ZTRACE_DETAIL = 7,
};
/* Flag of the level word: the message is followed by a backtrace of its thread. */
#define ZTRACE_FLAG_BACKTRACE 4u
#define ZTRACE_LEVEL_WORD(level, flags) (ZTRACE_CAST(uint32_t, level) << 24 | ZTRACE_CAST(uint32_t, flags))

/* Registers module `name` and writes its identifier (1 and up) to *id; `word`
 * is the module's word of the facility. Both must be zero before the first call;
 * later calls keep the identifier. Messages of a module that is not registered
 * go out under identifier 0. A null or empty name, a null `id`, a full module
 * table or a trace that cannot be recorded leave *id at 0. Thread-safe: two
 * threads registering one module at once both read the identifier that was
 * written first. Register modules from ordinary code, before any signal
 * handler emits under them: the first registration sets up the trace file. */
ZTRACE_API void ztrace_module_init_fn(const char *name, uint16_t *id, uint32_t *word) ZTRACE_NOEXCEPT;

#ifdef __cplusplus
#define ZTRACE_INLINE inline
#else
#define ZTRACE_INLINE static inline
#endif

/* The identifier of module `name`, registered on its first use: what a
 * catalogue's module expression calls. 0 while the module cannot be registered. */
ZTRACE_INLINE uint16_t ztrace_module_once(const char *name, uint16_t *id, uint32_t *word) ZTRACE_NOEXCEPT
{
    uint16_t known = __atomic_load_n(id, __ATOMIC_ACQUIRE);
    if (known != 0)
        return known;
    ztrace_module_init_fn(name, id, word);
    return __atomic_load_n(id, __ATOMIC_ACQUIRE);
}

/* The application's own module, named after the program; registered on first use.
 * ZT_APPID reads the identifier and registers the module only while it is 0. */
ZTRACE_API uint16_t ztrace_app_module_id(void) ZTRACE_NOEXCEPT;
ZTRACE_API extern uint16_t ztrace_app_module;
ZTRACE_INLINE uint16_t ztrace_app_id(void) ZTRACE_NOEXCEPT
{
    uint16_t id = __atomic_load_n(&ztrace_app_module, __ATOMIC_RELAXED);
    return id ? id : ztrace_app_module_id();
}
#define ZT_APPID (ztrace_app_id())

/* Emitters. `catalogue` is the address of the catalogue's digest in its
 * .ztrace_luids_ section; `index` the message index; `level` a level word.
 * Digits name the arguments in order: 1 NUL-terminated text (null is recorded
 * as absent, a longer text cut at 2048 bytes), 4 32-bit value, 5 64-bit value.
 * A message above its module's level (ZTRACE_LEVEL, or as ztrace-level set it
 * since) is not recorded; one that finds no space is
 * dropped and counted in the file; nothing is reported to the caller.
 * Thread-safe and async-signal-safe. */
#define ZTRACE_EMIT_ARGS const void *catalogue, uint16_t index, uint16_t module, uint32_t level
ZTRACE_API void ztrace_emit_0(ZTRACE_EMIT_ARGS) ZTRACE_NOEXCEPT;
ZTRACE_API void ztrace_emit_1(ZTRACE_EMIT_ARGS, const char *a) ZTRACE_NOEXCEPT;
ZTRACE_API void ztrace_emit_4(ZTRACE_EMIT_ARGS, uint32_t a) ZTRACE_NOEXCEPT;
ZTRACE_API void ztrace_emit_11(ZTRACE_EMIT_ARGS, const char *a, const char *b) ZTRACE_NOEXCEPT;
ZTRACE_API void ztrace_emit_14(ZTRACE_EMIT_ARGS, const char *a, uint32_t b) ZTRACE_NOEXCEPT;
ZTRACE_API void ztrace_emit_41(ZTRACE_EMIT_ARGS, uint32_t a, const char *b) ZTRACE_NOEXCEPT;
ZTRACE_API void ztrace_emit_44(ZTRACE_EMIT_ARGS, uint32_t a, uint32_t b) ZTRACE_NOEXCEPT;
ZTRACE_API void ztrace_emit_54(ZTRACE_EMIT_ARGS, uint64_t a, uint32_t b) ZTRACE_NOEXCEPT;
ZTRACE_API void ztrace_emit_114(ZTRACE_EMIT_ARGS, const char *a, const char *b, uint32_t c) ZTRACE_NOEXCEPT;
ZTRACE_API void ztrace_emit_141(ZTRACE_EMIT_ARGS, const char *a, uint32_t b, const char *c) ZTRACE_NOEXCEPT;
ZTRACE_API void ztrace_emit_444(ZTRACE_EMIT_ARGS, uint32_t a, uint32_t b, uint32_t c) ZTRACE_NOEXCEPT;
ZTRACE_API void ztrace_emit_1414(ZTRACE_EMIT_ARGS, const char *a, uint32_t b, const char *c, uint32_t d) ZTRACE_NOEXCEPT;

/* Two-step emit of a payload laid out by the caller (texts as u32 length and
 * bytes). Reserve gives a buffer of `size` bytes, or null when the message is
 * not recorded (level filtered out, no space); commit completes it with the
 * same buffer, size, module and level. Nothing else may be emitted from the
 * same thread in between, except by a signal handler. Both are as safe as the
 * emitters above. */
ZTRACE_API void *ztrace_emit_reserve(ZTRACE_EMIT_ARGS, size_t size) ZTRACE_NOEXCEPT;
ZTRACE_API void ztrace_emit_commit(void *payload, size_t size, uint16_t module, uint32_t level) ZTRACE_NOEXCEPT;

/* Whether a message of level word `level` (ZTRACE_LEVEL_WORD) would be recorded
 * under some module: 1, or 0 (also when the trace cannot be recorded). Lets
 * callers skip work. As safe as the emitters. */
ZTRACE_API int ztrace_level_enabled(uint32_t level) ZTRACE_NOEXCEPT;

/* Backtraces: the calling thread's stack, indented under the message it belongs to.
 *
 *     for (ztscope_start_indent(); ztscope_once_indent(); ztscope_end_indent())
 *         ztrace_backtrace_wrapper(ztrace_last_module_id(), ztrace_last_level() & 0xff);
 *
 * ztscope_start_indent() indents the calling thread's following records one step
 * further (at most 255) and opens the scope, ztscope_once_indent() is 1 while it
 * is open, ztscope_end_indent() closes it and takes the step back, so the loop
 * body runs once. ztrace_backtrace_wrapper() records up to 64 frames of the
 * calling thread's stack (its own frame left out) as one record of `module` at
 * `level`; the decoder names each frame's function, file and line where it
 * finds the object's debug information. The indent is per thread; all of these
 * are async-signal-safe. The process's first backtrace also sets the unwinder
 * up, with the calling thread's signals blocked meanwhile, so that a handler
 * that takes one then cannot come between. */
ZTRACE_API void ztscope_start_indent(void) ZTRACE_NOEXCEPT;
ZTRACE_API int ztscope_once_indent(void) ZTRACE_NOEXCEPT;
ZTRACE_API void ztscope_end_indent(void) ZTRACE_NOEXCEPT;
ZTRACE_API void ztrace_backtrace_wrapper(uint16_t module, uint8_t level) ZTRACE_NOEXCEPT;
/* Module and level of the calling thread's last recorded message; the level in
 * the low byte, the flags in the next; 0 before the thread's first message.
 * Per thread, async-signal-safe. */
ZTRACE_API uint16_t ztrace_last_module_id(void) ZTRACE_NOEXCEPT;
ZTRACE_API uint32_t ztrace_last_level(void) ZTRACE_NOEXCEPT;

/* Writes `count` saved frames as text ("0x<hex>" separated by spaces) into
 * `buf`, always terminated; an empty text when there are none. `flags` must be 0.
 * Async-signal-safe. Returns the text's length. */
ZTRACE_API int ztrace_traceback_format(char *buf, size_t size, unsigned flags,
                                       void *const *frames, int count) ZTRACE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
