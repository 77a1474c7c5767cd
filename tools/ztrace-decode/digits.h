// Decimal digits written straight into an output buffer: the numbers of the
// text lines, most of them small, without the general conversions' calls.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_DIGITS_H
#define ZORVO_TOOLS_ZTRACE_DECODE_DIGITS_H

#include <cstdint>
#include <cstring>

namespace ztrace::decode {

// "00" to "99".
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// `v` in decimal at `p` (room for 10 bytes); returns the end.
inline char *write_u32(char *p, uint32_t v)
{
    size_t n = v < 10u           ? 1
               : v < 100u        ? 2
               : v < 1000u       ? 3
               : v < 10000u      ? 4
               : v < 100000u     ? 5
               : v < 1000000u    ? 6
               : v < 10000000u   ? 7
               : v < 100000000u  ? 8
               : v < 1000000000u ? 9
                                 : 10;
    char *end = p + n;
    while (v >= 100u) {
        end -= 2;
        std::memcpy(end, kDigitPairs + 2 * (v % 100u), 2);
        v /= 100u;
    }
    if (v >= 10u)
        std::memcpy(end - 2, kDigitPairs + 2 * v, 2);
    else
        end[-1] = static_cast<char>('0' + v);
    return p + n;
}

// `v` in decimal at `p` (room for 11 bytes); returns the end.
inline char *write_i32(char *p, int32_t v)
{
    if (v >= 0)
        return write_u32(p, static_cast<uint32_t>(v));
    *p = '-';
    return write_u32(p + 1, 0u - static_cast<uint32_t>(v));
}

// The nine digits of ns < 1e9 at `p`; returns the end.
inline char *write_nanos(char *p, uint32_t ns)
{
    // Two halves of four digits, each two pairs: short chains of division
    // by constants, which the processor runs side by side.
    uint32_t rest = ns % 100000000u, hi = rest / 10000u, lo = rest % 10000u;
    p[0] = static_cast<char>('0' + ns / 100000000u);
    std::memcpy(p + 1, kDigitPairs + 2 * (hi / 100u), 2);
    std::memcpy(p + 3, kDigitPairs + 2 * (hi % 100u), 2);
    std::memcpy(p + 5, kDigitPairs + 2 * (lo / 100u), 2);
    std::memcpy(p + 7, kDigitPairs + 2 * (lo % 100u), 2);
    return p + 9;
}

} // namespace ztrace::decode

#endif
