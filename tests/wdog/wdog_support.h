// Helpers of the watchdog tests: real CPU time consumed on purpose, signal 26
// sent to the calling thread, and children whose end and trace come back.
#ifndef ZORVO_TESTS_WDOG_WDOG_SUPPORT_H
#define ZORVO_TESTS_WDOG_WDOG_SUPPORT_H

#include "../signal/signal_support.h"

#include <zorvo/evloop.h>
#include <zorvo/wdog.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ztest {

inline uint64_t thread_cpu_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Keeps the processor for `ms` of the thread's CPU time. Each pass makes a
// library call, so that sanitizer runtimes that hold signals until the next
// call deliver them.
inline void spin_cpu_ms(uint64_t ms)
{
    uint64_t end = thread_cpu_us() + ms * 1000;
    while (thread_cpu_us() < end) {
    }
}

// Signal 26 to the calling thread, as another process or thread would send it.
inline void send_wdog_signal()
{
    syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), SIGVTALRM);
    thread_cpu_us(); // delivery point for sanitizer runtimes
}

// Ends a child with a code naming the line of a failed check: the parent
// expects an abort or a clean exit, so any other end shows the line.
#define WDOG_REQUIRE(cond)                                                                     \
    do {                                                                                       \
        if (!(cond))                                                                           \
            _exit(100 + __LINE__ % 100);                                                       \
    } while (0)

// Runs `body` in a child with the watchdog's settings in its environment
// (pairs of name and value; a null value unsets) and detail messages recorded.
inline ChildEnd run_wdog_child(const std::vector<std::pair<const char *, const char *>> &env,
                               const std::function<void()> &body, bool backtraces = false)
{
    char err_name[] = "/tmp/wdog-child-err-XXXXXX";
    int err_fd = mkstemp(err_name);
    std::string trace = std::string(err_name) + ".ztr";
    int status = run_in_child([&] {
        setenv("ZTRACE_FILE", trace.c_str(), 1);
        setenv("ZTRACE_LEVEL", "7", 1);
        for (auto &[name, value] : env) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        dup2(err_fd, 2);
        body();
    });
    ChildEnd end{status, read_file(err_name), trace_file(trace, backtraces)};
    close(err_fd);
    unlink(err_name);
    unlink(trace.c_str());
    return end;
}

inline bool aborted(const ChildEnd &end)
{
    return WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGABRT;
}

inline bool exited_cleanly(const ChildEnd &end)
{
    return WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0;
}

// The watchdog's messages are those of its catalogue (number 6). Matched by
// catalogue, not module name: a process forked after the module's
// registration records them under its identifier without the name.
inline bool is_wdog(const TracedMessage &m)
{
    return m.catalogue == 6;
}

// The texts of the watchdog's messages of one index, in order.
inline std::vector<std::string> wdog_texts(const std::vector<TracedMessage> &trace, int index)
{
    std::vector<std::string> out;
    for (const TracedMessage &m : trace) {
        if (is_wdog(m) && m.index == index)
            out.push_back(m.text);
    }
    return out;
}

// The indices of the watchdog's messages, in order.
inline std::vector<int> wdog_indices(const std::vector<TracedMessage> &trace)
{
    std::vector<int> out;
    for (const TracedMessage &m : trace) {
        if (is_wdog(m))
            out.push_back(m.index);
    }
    return out;
}

inline std::string expiry_count(uint32_t count)
{
    return ", CPU hog count " + std::to_string(count);
}

// Whether an expiry report of a thread that spun past its limit gives `count`:
// the whole periods of CPU used when a timer signal found it past the limit,
// which a loaded machine may deliver a period late, never early; two under a
// sanitizer's runtime, which holds a signal until the thread's next call into
// the C library.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr uint32_t kLatePeriods = 2;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr uint32_t kLatePeriods = 2;
#else
inline constexpr uint32_t kLatePeriods = 1;
#endif
#else
inline constexpr uint32_t kLatePeriods = 1;
#endif

inline bool reports_spun_count(const std::string &text, uint32_t count)
{
    for (uint32_t late = 0; late <= kLatePeriods; ++late)
        if (text.ends_with(expiry_count(count + late)))
            return true;
    return false;
}

// The process's POSIX timers, as the kernel lists them.
inline int posix_timers()
{
    std::ifstream in("/proc/self/timers");
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.rfind("ID:", 0) == 0;
    return n;
}

} // namespace ztest

#endif
