// The recorder's async-signal-safe helpers: numbers and names without stdio.
#include "helpers.h"
#include "recorder.h"

#include <cstdlib>
#include <cstring>

extern "C" char *program_invocation_short_name;

namespace ztr {

const char *program_name(const char *fallback) noexcept
{
    const char *p = program_invocation_short_name;
    return p && *p ? p : fallback;
}

unsigned env_number(const char *name, unsigned fallback, unsigned lo, unsigned hi) noexcept
{
    const char *v = getenv(name);
    if (!v || !*v)
        return fallback;
    unsigned long n = 0;
    for (const char *p = v; *p; ++p) {
        // Testing n before it grows keeps a long digit string from overflowing. With hi = 100,
        // "99999" reaches 999 after three digits and is refused at the fourth.
        if (*p < '0' || *p > '9' || n > hi)
            return fallback;
        n = n * 10 + static_cast<unsigned>(*p - '0');
    }
    return n < lo || n > hi ? fallback : static_cast<unsigned>(n);
}

size_t format_u64(char *out, uint64_t v, unsigned base) noexcept
{
    char tmp[24];
    size_t n = 0;
    // Runs at least once, so 0 gives "0". Digits come out lowest first and are reversed into out,
    // which gets no terminating null.
    do {
        unsigned d = static_cast<unsigned>(v % base);
        tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        v /= base;
    } while (v && n < sizeof tmp);
    for (size_t i = 0; i < n; ++i)
        out[i] = tmp[n - 1 - i];
    return n;
}

size_t bounded_copy(char *dst, size_t cap, const char *src) noexcept
{
    if (cap == 0)
        return 0;
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

// The first byte is stored last, with release order: a reader that loads it with acquire and finds
// it set also sees the rest of the name.
void publish_name(char *dst, size_t cap, const char *src) noexcept
{
    if (cap < 2 || !src[0])
        return;
    bounded_copy(dst + 1, cap - 1, src + 1);
    __atomic_store_n(dst, src[0], __ATOMIC_RELEASE);
}

} // namespace ztr
