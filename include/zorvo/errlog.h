/* errlog: the system's error messages (host service, libzerrlog).
 *
 * A message definition names a message (group and mnemonic) and its text;
 * errlog_emit() writes one line for it on standard error,
 *
 *     %TAVEL_SYS-ASSERTION_FAILED: Assertion failed: x != 0
 *
 * and records the same line in the trace (module "errlog", level 3).
 *
 * The format takes at most one text: its first "%s" is replaced by the text
 * (null prints "(null)"), any later "%s" by nothing, "%%" by "%"; every other
 * "%" sequence is copied as it is. The format never reaches printf, so a
 * format from anywhere is safe.
 *
 * The line is built on the stack and written with write(2), without the heap,
 * since it is used on assertion failure when the heap may be broken. Lines are
 * cut to ERRLOG_LINE_MAX bytes, newline included. Thread-safe; it takes no
 * lock and allocates nothing.
 */
#ifndef ZORVO_ERRLOG_H
#define ZORVO_ERRLOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define ERRLOG_NOEXCEPT noexcept
#else
#define ERRLOG_NOEXCEPT
#endif

#define ERRLOG_API __attribute__((visibility("default")))

#define ERRLOG_LINE_MAX 2048

/* A message definition. On the 32-bit target it is six 32-bit words. */
struct errlog_msgdef {
    const char *group;       /* e.g. "TAVEL_SYS" */
    const char *mnemonic;    /* e.g. "ASSERTION_FAILED" */
    const char *format;      /* e.g. "Assertion failed: %s"; null: the text alone */
    void *facility_record;   /* writable record of up to 12 bytes, owned by the facility */
    uint32_t value;          /* owned by the facility; 1 */
    uint32_t *facility_word; /* writable word, owned by the facility */
};

/* Defines `name`, a message definition with the facility's storage beside it. */
#define ERRLOG_DEFINE(name, group, mnemonic, format)                                            \
    static uint32_t name##_facility_record_[3];                                                 \
    static uint32_t name##_facility_word_;                                                      \
    static const struct errlog_msgdef name = {(group), (mnemonic), (format),                    \
                                              name##_facility_record_, 1, &name##_facility_word_}

/* Writes the line of `def` with `text` on standard error and records it in the
 * trace. Returns 0 when the whole line was written, -1 otherwise (null `def`,
 * write error; errno tells which write error). errno is kept on success. */
ERRLOG_API int errlog_emit(const struct errlog_msgdef *def, const char *text) ERRLOG_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
