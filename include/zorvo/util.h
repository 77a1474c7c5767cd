/* Utilities: tokens and whitespace, raw memory, and assertions.
 *
 * Whitespace is the isspace() class of the POSIX locale: space, \t, \n, \v,
 * \f and \r, whatever the process's locale; the terminator is not whitespace.
 * Positions and lengths are signed 32-bit character indexes from the start of
 * the text. A broken precondition (a null text where one is required, and the
 * others named below) ends the process through zassert().
 *
 * Nothing is kept between calls: every function works on its arguments only
 * and may run in any thread, on texts that no other thread changes meanwhile.
 * None is async-signal-safe: token_copy(), crealloc() and memdup() allocate,
 * and a broken precondition ends the process through zassert(). */
#ifndef ZORVO_UTIL_H
#define ZORVO_UTIL_H

#include <zorvo/api.h>

#include <stdint.h>

#include <zorvo/errlog.h>

ZORVO_BEGIN_DECLS

/* Assertions. */

/* The error message of a failed check: group "TAVEL_SYS", mnemonic
 * "ASSERTION_FAILED", format "Assertion failed: %s". */
ZORVO_API extern const struct errlog_msgdef msg_TAVEL_SYS_ASSERTION_FAILED;

/* Sends msg_TAVEL_SYS_ASSERTION_FAILED with `text` (errlog_emit): one line on
 * standard error and a record in the trace. Returns the facility's result
 * (see zorvo/errlog.h). Any thread. */
ZORVO_API int em_tavel_sys_ASSERTION_FAILED(const char *text) ZORVO_NOEXCEPT;

/* Reports a failed check and ends the process with abort(). Called only once
 * the check has failed, with the check's source text, the source name
 * ("infra/zorvo/src/<file>", may be null or empty) and the line. The report
 * reads "Assertion failed: <source>:<line>: \"<expr>\" " ("Assertion failed:
 * <expr>" without a source), cut at 1023 characters; it is formatted into a
 * tracked block, and when that cannot be had the process ends after a
 * level-0 trace message instead. A null `expr` is itself a failed check. Any
 * thread; not async-signal-safe. */
ZORVO_API __attribute__((noreturn)) void zassert(const char *expr, const char *source,
                                                 uint32_t line) ZORVO_NOEXCEPT;

/* Tokens.
 *
 * A token is a run of characters up to whitespace, a quote character or the
 * terminator, or a quoted token: from an apostrophe or double quote to the
 * next quote of the same kind, both quotes included. Inside a quoted token a
 * quote right after a backslash does not close it, and the other kind of quote
 * is an ordinary character; outside quotes a backslash is ordinary. The token
 * splitter (token_find_bounds, token_copy) records each step in the trace at
 * level 7 under the module "zorvo", once that module is registered. */

/* Finds the first token of `str`: 0 with its bounds (`*end` one past its last
 * character), or -1 with both set to -1 when the text is empty, all whitespace,
 * or its first token opens a quote that is never closed. */
ZORVO_API int32_t token_find_bounds(const char *str, int32_t *start, int32_t *end) ZORVO_NOEXCEPT;

/* Copies the first token of `buf` (quotes included) into a new block,
 * `*out_tok`, which the caller releases with tracked_free(); `*out_offset` is
 * where it starts. Returns the index at which the search for the next token
 * begins: past the token and the whitespace after it, counted from the start
 * of `buf` (the whitespace before the token counts too). Returns 0, with a null
 * `*out_tok` and an offset of 0, when there is no token (see
 * token_find_bounds). "  abc  def" gives "abc", offset 2 and 7. */
ZORVO_API int32_t token_copy(const char *buf, char **out_tok, int32_t *out_offset) ZORVO_NOEXCEPT;

/* The token under the cursor, or the one that ends just before it when the
 * cursor stands on whitespace or the terminator; here a token is any run of
 * characters that are not whitespace, quotes included. 0 with its start and
 * length; -1 with both set to -1 when there is none or `len` is below 1 (`len`
 * is used for nothing else). `cursor` must be from 0 to the text's length. */
ZORVO_API int32_t string_get_cursor_token(const char *str, int32_t len, int32_t cursor, int32_t *tok_start,
                                          int32_t *tok_len) ZORVO_NOEXCEPT;

/* Null when every quote of `s` is closed, else the quote left open. A quote
 * right after a backslash neither opens nor closes one (the first character
 * always opens when it is a quote). */
ZORVO_API char *string_check_quotes(const char *s) ZORVO_NOEXCEPT;

/* The start of the first field of `text` that matches `token`, ignoring case
 * (strncasecmp), or null; null when any argument is null. Fields are separated
 * by any one character of `delims`; two delimiters in a row make an empty
 * field. The text from a field's start is compared with the token over the
 * longer of the two: a token without delimiters matches only a whole field
 * equal to it. A token that holds delimiters is compared over its own length,
 * so it matches where the text from a field's start begins with it: the same
 * delimiters, and a last field that only needs to begin with the token's last
 * part. find_token("a:bc", "a:b", ":") returns the text itself. */
ZORVO_API char *find_token(const char *text, const char *token, const char *delims) ZORVO_NOEXCEPT;

/* Whitespace. */

/* Removes trailing whitespace from `buf` in place and returns it. The first
 * character is always kept: "   " becomes " ". */
ZORVO_API char *trimws_back(char *buf) ZORVO_NOEXCEPT;

/* The first character at or after `index` that is not whitespace; null when
 * only whitespace follows. `index` must be from 0 to the text's length. */
ZORVO_API char *spanws(const char *buf, int32_t index) ZORVO_NOEXCEPT;

/* The last character at or before `index` (before it when `index` is at the
 * terminator) that is not whitespace; null when there is none. `index` must be
 * from 0 to the text's length. */
ZORVO_API char *spanws_back(const char *buf, int32_t index) ZORVO_NOEXCEPT;

/* Copies `src` into `dest` (`size` bytes) without its leading and trailing
 * whitespace, every whitespace character written as a space; with `squeeze`
 * not 0 a run of whitespace becomes one space. Copies at most size - 1
 * characters, then drops the spaces that end the copy, and terminates.
 * Returns the length written; 0 and "" for a null `src` or a size of 1;
 * -1 with errno EINVAL, nothing written, for a null `dest` or a size below 1. */
ZORVO_API int32_t strlcpy_dewhite(char *dest, const char *src, int32_t size, int32_t squeeze) ZORVO_NOEXCEPT;

/* Copies `src` into `dest` of `dest_sz` bytes and always terminates: 0 when
 * all of `src` fitted, -1 when it was cut to dest_sz - 1 characters. Reads at
 * most dest_sz bytes of `src`. Null arguments or a size of 0 end the process. */
ZORVO_API int32_t strlcpy2(char *dest, const char *src, uint32_t dest_sz) ZORVO_NOEXCEPT;

/* Raw memory. Blocks come from the tracked allocator (type "BYTE", owner
 * "zorvo"); the caller releases them with tracked_free(). */

/* The index of the first occurrence of the `f_len` bytes at `find` in the
 * `a_len` bytes at `array` (binary: zero bytes are ordinary), or -1. Both
 * lengths must be at least 1 and both pointers non-null. */
ZORVO_API int32_t memstr(const void *array, int32_t a_len, const void *find, int32_t f_len) ZORVO_NOEXCEPT;

/* Grows `array` of `cur_elts` elements of `elt_size` bytes by `elts_to_add`
 * elements whose bytes are all zero, and returns the new array (a null `array`
 * with `cur_elts` 0 makes a new one). Returns null when the memory cannot be
 * had or the new size does not fit in 32 bits; `array` is then left as it was
 * and still belongs to the caller. `elts_to_add` and `elt_size` must not be 0. */
ZORVO_API void *crealloc(void *array, uint32_t elt_size, uint32_t cur_elts, uint32_t elts_to_add) ZORVO_NOEXCEPT;

/* A new copy of the `mem_len` bytes at `mem`, or null when the memory cannot be
 * had. `mem_len` must not be 0. */
ZORVO_API void *memdup(const void *mem, uint32_t mem_len) ZORVO_NOEXCEPT;

ZORVO_END_DECLS

#endif
