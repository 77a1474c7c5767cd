// Helpers of the utility tests: failed checks in a child process, and texts
// in blocks of exactly their size, so that a read past the terminator or past
// a length is caught by AddressSanitizer.
#ifndef ZORVO_TESTS_UTIL_CHECK_CHILD_H
#define ZORVO_TESTS_UTIL_CHECK_CHILD_H

#include "process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace ztest {

// Runs `body` in a child; expects it to end by SIGABRT after reporting the
// failed check `expr` at `source`:`line` on standard error.
inline void expect_check_fails(const std::string &what, const std::function<void()> &body, const char *expr,
                               const char *source, unsigned line)
{
    ToolResult r = run_captured([&] {
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        body();
    });
    int status = r.status;
    const std::string &err = r.err;

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << what << ": status " << status;
    std::string report = "%TAVEL_SYS-ASSERTION_FAILED: Assertion failed: Assertion failed: " + std::string(source) +
                         ":" + std::to_string(line) + ": \"" + expr + "\" \n";
    // Under an emulator its own report of the signal follows.
    EXPECT_EQ(err.substr(0, report.size()), report) << what;
}

// A call that must fail the check `expr` at line `line`.
struct FailedCheck {
    const char *what;
    std::function<void()> body;
    const char *expr;
    unsigned line;
};

inline void expect_checks_fail(const std::vector<FailedCheck> &cases, const char *source)
{
    for (auto &c : cases)
        expect_check_fails(c.what, c.body, c.expr, source, c.line);
}

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using Block = std::unique_ptr<char[], FreeDeleter>;

// A copy of `n` bytes in a block of exactly that size.
inline Block exact_bytes(const void *bytes, size_t n)
{
    Block b(static_cast<char *>(malloc(n ? n : 1)));
    if (n)
        memcpy(b.get(), bytes, n);
    return b;
}

// A copy of `text` with its terminator and nothing after it.
inline Block exact_text(const std::string &text)
{
    return exact_bytes(text.c_str(), text.size() + 1);
}

} // namespace ztest

#endif
