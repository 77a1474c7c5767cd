/* Helpers of the typed emitters that ztrace-gen writes; not for direct use.
 *
 * In C++ the emitters' value parameters are checked wrappers: an integer wider
 * than the text's conversion, a pointer or a floating-point value does not
 * convert, so a call that does not fit its catalogue text fails to compile.
 * In C each emitter is also a macro that checks the kind of every argument
 * (_Generic, unevaluated) before it calls the function of the same name: a
 * number or a floating-point value where a text is due, anything but an integer
 * no wider than the conversion where a number is due, and a number where a
 * pointer is due fail to compile whatever the warning options. */
#ifndef ZORVO_ZTRACE_EMIT_H
#define ZORVO_ZTRACE_EMIT_H

#include <stdint.h>
#include <stddef.h>
#include <string.h>
#include <sys/types.h>
#include <zorvo/ztrace.h>

#define ZTRACE_TEXT_NULL 0xffffffffu /* recorded length of an absent text */
#define ZTRACE_TEXT_MAX 2048u        /* texts are cut to this many bytes */

#ifdef __cplusplus
#include <type_traits>

template <class Value, size_t Width>
struct ztrace_arg {
    Value v;
    template <class T, typename std::enable_if<(std::is_integral<T>::value || std::is_enum<T>::value) &&
                                                   sizeof(T) <= Width, int>::type = 0>
    constexpr ztrace_arg(T x) noexcept : v(static_cast<Value>(x)) {}
};
#define ZTRACE_ARG_I32 ztrace_arg<int32_t, 4>
#define ZTRACE_ARG_U32 ztrace_arg<uint32_t, 4>
#define ZTRACE_ARG_I64 ztrace_arg<int64_t, 8>
#define ZTRACE_ARG_U64 ztrace_arg<uint64_t, 8>
#define ZTRACE_ARG_LONG ztrace_arg<long, sizeof(long)>
#define ZTRACE_ARG_ULONG ztrace_arg<unsigned long, sizeof(long)>
#define ZTRACE_ARG(x) ((x).v)
#define ZTRACE_INLINE inline
#else
#define ZTRACE_ARG_I32 int32_t
#define ZTRACE_ARG_U32 uint32_t
#define ZTRACE_ARG_I64 int64_t
#define ZTRACE_ARG_U64 uint64_t
#define ZTRACE_ARG_LONG long
#define ZTRACE_ARG_ULONG unsigned long
#define ZTRACE_ARG(x) (x)
#define ZTRACE_INLINE static inline

/* A compile-time check inside an expression; `why` names the call and the argument. */
#define ZTRACE_C_ASSERT(ok, why) ((void)sizeof(struct { _Static_assert(ok, why); char ztrace_checked; }))
#define ZTRACE_C_IS_INTEGER(x)                                                                        \
    _Generic((x), _Bool: 1, char: 1, signed char: 1, unsigned char: 1, short: 1, unsigned short: 1,    \
             int: 1, unsigned int: 1, long: 1, unsigned long: 1, long long: 1, unsigned long long: 1, \
             default: 0)
#define ZTRACE_C_IS_FLOATING(x) _Generic((x), float: 1, double: 1, long double: 1, default: 0)
/* A text: a character pointer or array, or a null pointer (NULL is a void pointer in C). */
#define ZTRACE_C_IS_TEXT(x) \
    _Generic((x), char *: 1, const char *: 1, void *: 1, const void *: 1, default: 0)
#define ZTRACE_C_TEXT(x, why) ZTRACE_C_ASSERT(ZTRACE_C_IS_TEXT(x), why)
#define ZTRACE_C_INTEGER(x, width, why) ZTRACE_C_ASSERT(ZTRACE_C_IS_INTEGER(x) && sizeof(x) <= (width), why)
#define ZTRACE_C_POINTER(x, why) ZTRACE_C_ASSERT(!ZTRACE_C_IS_INTEGER(x) && !ZTRACE_C_IS_FLOATING(x), why)
#endif

/* strnlen(), which a program built as strict ISO C (-std=c11) does not have. */
ZTRACE_INLINE size_t ztrace_bounded_len(const char *s, size_t limit) ZTRACE_NOEXCEPT
{
#if defined(__cplusplus) || !defined(__STRICT_ANSI__)
    return strnlen(s, limit);
#else
    size_t n = 0;
    while (n < limit && s[n] != '\0')
        ++n;
    return n;
#endif
}

/* Recorded length of a text: ZTRACE_TEXT_NULL for null, else at most ZTRACE_TEXT_MAX. */
ZTRACE_INLINE uint32_t ztrace_text_len(const char *s) ZTRACE_NOEXCEPT
{
    return s ? ZTRACE_CAST(uint32_t, ztrace_bounded_len(s, ZTRACE_TEXT_MAX)) : ZTRACE_TEXT_NULL;
}

/* As ztrace_text_len, for a text printed with a precision ("%.*s"). */
ZTRACE_INLINE uint32_t ztrace_text_len_bounded(const char *s, uint32_t precision) ZTRACE_NOEXCEPT
{
    if (!s)
        return ZTRACE_TEXT_NULL;
    size_t limit = ZTRACE_CAST(int32_t, precision) < 0 || precision > ZTRACE_TEXT_MAX ? ZTRACE_TEXT_MAX : precision;
    return ZTRACE_CAST(uint32_t, ztrace_bounded_len(s, limit));
}

ZTRACE_INLINE unsigned char *ztrace_put_32(unsigned char *p, uint32_t v) ZTRACE_NOEXCEPT
{
    memcpy(p, &v, 4);
    return p + 4;
}

ZTRACE_INLINE unsigned char *ztrace_put_64(unsigned char *p, uint64_t v) ZTRACE_NOEXCEPT
{
    memcpy(p, &v, 8);
    return p + 8;
}

ZTRACE_INLINE unsigned char *ztrace_put_text(unsigned char *p, const char *s, uint32_t n) ZTRACE_NOEXCEPT
{
    p = ztrace_put_32(p, n);
    if (n == ZTRACE_TEXT_NULL)
        return p;
    memcpy(p, s, n);
    return p + n;
}

#endif
