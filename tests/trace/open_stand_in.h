// A stand-in for the C library's open and openat, for the recorder tests: it
// lets every call through, except that for trace files (names ending in
// ".ztr") a recording child can fail the first name with an error of its
// choice and run code just before the first such open.
#ifndef ZORVO_TESTS_TRACE_OPEN_STAND_IN_H
#define ZORVO_TESTS_TRACE_OPEN_STAND_IN_H

#include <atomic>

namespace ztest {

struct TraceOpens {
    std::atomic<int> fail_first_name{0}; // errno for the first name (<prog>.<pid>.ztr); 0: none
    std::atomic<int> count{0};           // opens of trace file names so far
    std::atomic<void (*)()> before_first{nullptr};
};
extern TraceOpens g_trace_opens;

} // namespace ztest

#endif
