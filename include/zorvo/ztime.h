/* ztime: time stamps (host service, libztime). Thread-safe. */
#ifndef ZORVO_ZTIME_H
#define ZORVO_ZTIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define ZTIME_NOEXCEPT noexcept
#else
#define ZTIME_NOEXCEPT
#endif

#define ZTIME_API __attribute__((visibility("default")))

/* Milliseconds of CLOCK_MONOTONIC as of the kernel's last tick
 * (CLOCK_MONOTONIC_COARSE: behind the precise clock by about a tick, 1 to
 * 10 ms): never goes back, counts from an unspecified origin (boot), does not
 * count suspend. No system call. Async-signal-safe. */
ZTIME_API uint64_t timestamp_get_msec(void) ZTIME_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
