/* Utilities: assertions. */
#ifndef ZORVO_UTIL_H
#define ZORVO_UTIL_H

#include <zorvo/api.h>

#include <stdint.h>

#include <zorvo/errlog.h>

ZORVO_BEGIN_DECLS

/* The error message of a failed check: group "TAVEL_SYS", mnemonic
 * "ASSERTION_FAILED", format "Assertion failed: %s". */
ZORVO_API extern const struct errlog_msgdef msg_TAVEL_SYS_ASSERTION_FAILED;

/* Sends msg_TAVEL_SYS_ASSERTION_FAILED with `text` (errlog_emit); returns the
 * facility's result. */
ZORVO_API int em_tavel_sys_ASSERTION_FAILED(const char *text) ZORVO_NOEXCEPT;

/* Reports a failed check and ends the process with abort(). Called only once
 * the check has failed, with the check's source text, the source name
 * ("infra/zorvo/src/<file>", may be null or empty) and the line. */
ZORVO_API __attribute__((noreturn)) void zassert(const char *expr, const char *source,
                                                 uint32_t line) ZORVO_NOEXCEPT;

ZORVO_END_DECLS

#endif
