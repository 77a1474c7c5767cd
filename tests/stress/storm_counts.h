// What the signal storm's daemon shares with the test that storms it: a page
// of a file that both map, written by the daemon only.
#ifndef ZORVO_TESTS_STRESS_STORM_COUNTS_H
#define ZORVO_TESTS_STRESS_STORM_COUNTS_H

#include <cstdint>

struct StormCounts {
    uint32_t ready;        // 1 once the signal table is set up
    uint32_t ticks;        // passes of the daemon's work timer
    uint32_t foreign;      // handler calls outside the owner thread
    uint32_t handled[65];  // handler calls per signal number
};

template <typename T> T storm_load(const T &v)
{
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}

template <typename T> void storm_store(T &v, T x)
{
    __atomic_store_n(&v, x, __ATOMIC_RELEASE);
}

#endif
