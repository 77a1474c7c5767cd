// The watchdog's handler asks the process's hooks first: this executable
// replaces them, as a process of the system may.
#include "wdog_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {
int g_safe = 1;
// Whether each call of set_backtrace_ucontext had a context: a fixed array,
// since the hook runs in signal context.
bool g_contexts[8];
int g_context_calls = 0;

std::vector<bool> contexts()
{
    return std::vector<bool>(g_contexts, g_contexts + g_context_calls);
}
} // namespace

// Default visibility: the program exports them, so that they replace the library's.
extern "C" __attribute__((visibility("default"))) int is_safe_to_run_sig_handler_of(void) noexcept
{
    return g_safe;
}

extern "C" __attribute__((visibility("default"))) void *set_backtrace_ucontext(void *uc) noexcept
{
    if (g_context_calls < 8)
        g_contexts[g_context_calls++] = uc != nullptr;
    errno = EIO; // the handler must give the interrupted code its errno back
    return uc;
}

namespace {

TEST(WdogHooks, UnsafeHandlerReturnsAtOnceAndSafeOneSetsTheContextKeepingErrno)
{
    setenv("SW_WDOG_CPUHOG_TIMER", "5000", 1);
    setenv("SW_WDOG_CPUHOG_LIMIT", "2", 1);
    ASSERT_EQ(sw_wdog_arm(), 1);

    g_safe = 0;
    for (int i = 0; i < 3; ++i)
        ztest::send_wdog_signal(); // would expire if counted
    EXPECT_TRUE(contexts().empty());

    g_safe = 1;
    errno = ERANGE;
    ztest::send_wdog_signal();
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(contexts(), (std::vector<bool>{true, false}));
    EXPECT_EQ(sw_wdog_running(), 1);
}

} // namespace
