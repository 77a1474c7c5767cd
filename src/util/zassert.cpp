// Assertions: a failed check is reported once as the error message
// TAVEL_SYS-ASSERTION_FAILED, then the process ends with abort().
#include <zorvo/errlog.h>
#include <zorvo/talloc.h>
#include <zorvo/trace.h>
#include <zorvo/util.h>

#include "zassert_signal.h"
#include "ztrace_assert.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(errlog_msgdef) == 24, "a message definition is six 32-bit words on the 32-bit target");
#endif

namespace {

// The error-message facility's storage for the definition; the library never
// touches it after load.
constinit uint32_t g_assert_facility_record[3] = {5000, 0, 0};
constinit uint32_t g_assert_facility_word = 0;

// The report's text, terminator included.
constexpr size_t kMessageSize = 1024;

} // namespace

extern "C" constinit const errlog_msgdef msg_TAVEL_SYS_ASSERTION_FAILED = {
    "TAVEL_SYS", "ASSERTION_FAILED", "Assertion failed: %s", g_assert_facility_record, 1, &g_assert_facility_word,
};

extern "C" int em_tavel_sys_ASSERTION_FAILED(const char *text) noexcept
{
    return errlog_emit(&msg_TAVEL_SYS_ASSERTION_FAILED, text);
}

extern "C" void zassert(const char *expr, const char *source, uint32_t line) noexcept
{
    if (!expr)
        zassert("expr", "infra/zorvo/src/zassert", 29);

    libzorvo_trace_init();

    auto *text = static_cast<char *>(TRACKED_CALLOC(TRACKED_TYPE_BYTE, TRACKED_OWNER_ZORVO, 1, kMessageSize));
    if (!text) {
        zt_assert_ALLOC_FAILED();
        abort();
    }

    // snprintf cuts a longer text at kMessageSize - 1 characters.
    if (source && source[0] != '\0')
        snprintf(text, kMessageSize, "Assertion failed: %s:%u: \"%s\" ", source, static_cast<unsigned>(line), expr);
    else
        snprintf(text, kMessageSize, "Assertion failed: %s", expr);

    (void)em_tavel_sys_ASSERTION_FAILED(text);
    tracked_free(text);
    abort();
}

namespace {

// Appends what fits of `s`, keeping room for the terminator.
size_t append(char *buf, size_t len, const char *s) noexcept
{
    for (; *s && len + 1 < kMessageSize; ++s)
        buf[len++] = *s;
    return len;
}

} // namespace

void zorvo::zassert_in_signal(const char *expr, const char *source, uint32_t line) noexcept
{
    if (!expr)
        zassert_in_signal("expr", "infra/zorvo/src/zassert", 29);
    libzorvo_trace_init();
    char text[kMessageSize];
    size_t len = append(text, 0, "Assertion failed: ");
    if (source && source[0] != '\0') {
        char digits[11];
        size_t n = sizeof digits;
        digits[--n] = '\0';
        do {
            digits[--n] = static_cast<char>('0' + line % 10);
            line /= 10;
        } while (line != 0);
        for (const char *part : {source, ":", static_cast<const char *>(digits + n), ": \"", expr, "\" "})
            len = append(text, len, part);
    } else {
        len = append(text, len, expr);
    }
    text[len] = '\0';
    (void)em_tavel_sys_ASSERTION_FAILED(text);
    abort();
}
