// A trace time as the calendar second it falls in, in UTC: the part that the
// text lines and the syslog stamps share before each adds its fraction.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_UTC_H
#define ZORVO_TOOLS_ZTRACE_DECODE_UTC_H

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace ztrace::decode {

struct UtcSecond {
    int64_t sec = 0; // seconds since the epoch, floored
    uint32_t ns = 0; // nanoseconds into that second
    size_t len = 0;  // length of "YYYY-MM-DDTHH:MM:SS" written; 0 when the time has no calendar date
};

// Splits `ts_ns` (nanoseconds since the epoch) and writes its second's text,
// without a terminator, at `text` (room for `cap` bytes, at least 32). Floor
// division, so that times before the epoch still read forward.
inline UtcSecond utc_second(int64_t ts_ns, char *text, size_t cap)
{
    UtcSecond u;
    int64_t ns = ts_ns % 1000000000;
    u.sec = ts_ns / 1000000000;
    if (ns < 0) {
        ns += 1000000000;
        --u.sec;
    }
    u.ns = static_cast<uint32_t>(ns);
    time_t t = static_cast<time_t>(u.sec);
    struct tm tm;
    if (static_cast<int64_t>(t) == u.sec && gmtime_r(&t, &tm))
        u.len = std::strftime(text, cap, "%Y-%m-%dT%H:%M:%S", &tm);
    return u;
}

} // namespace ztrace::decode

#endif
