// Small async-signal-safe helpers shared by the recorder's files.
#ifndef ZORVO_SRC_HOST_TRACE_HELPERS_H
#define ZORVO_SRC_HOST_TRACE_HELPERS_H

#include <cerrno>
#include <cstdint>
#include <sys/syscall.h>
#include <unistd.h>

namespace ztr {

template <class T>
inline T atomic_load(const T *p, int order = __ATOMIC_ACQUIRE) noexcept
{
    return __atomic_load_n(p, order);
}

template <class T>
inline void atomic_store(T *p, T v, int order = __ATOMIC_RELEASE) noexcept
{
    __atomic_store_n(p, v, order);
}

template <class T>
inline T atomic_add(T *p, T v) noexcept
{
    return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}

template <class T>
inline bool atomic_cas(T *p, T expected, T desired) noexcept
{
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

// Keeps errno across the slow paths of an emit, which make system calls: an
// emit, also one in a signal handler, leaves errno as it found it.
struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
};

inline uint32_t current_tid() noexcept
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

// The program's short name (argv[0] without its directory), or `fallback`.
const char *program_name(const char *fallback) noexcept;

// Reads a decimal environment value within [lo, hi]; `fallback` otherwise.
unsigned env_number(const char *name, unsigned fallback, unsigned lo, unsigned hi) noexcept;

} // namespace ztr

#endif
