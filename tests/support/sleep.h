// Test helper: sleep for a span in microseconds.
#ifndef ZORVO_TESTS_SUPPORT_SLEEP_H
#define ZORVO_TESTS_SUPPORT_SLEEP_H

#include <ctime>

namespace ztest {

inline void sleep_us(long us)
{
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
}

} // namespace ztest

#endif
