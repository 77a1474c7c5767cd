// An executable's own hooks replace the library's through the dynamic symbol
// table; the library's defaults stay what they are for everyone else.
#include <zorvo/signal.h>

#include "process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(Hooks, AProgramsDefinitionsReplaceTheLibrarys)
{
    auto r = ztest::run_tool(HOOKS_OVERRIDE, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "safe resolves to the program's: 1\n"
                     "ucontext resolves to the program's: 1\n"
                     "library's safe: 1\n"
                     "library's ucontext is the identity: 1\n"
                     "bay exiting: 0\n");
}

TEST(Hooks, LibraryCallsAreNotBoundInside)
{
    // Bound inside (-Bsymbolic), the library's own calls would skip a program's hooks.
    std::string cmd = std::string(READELF) + " -dW " + LIBZORVO + " | grep -c SYMBOLIC";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[16] = {};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    EXPECT_EQ(std::string(buf), "0\n");
}

TEST(Hooks, Defaults)
{
    int x;
    EXPECT_EQ(is_safe_to_run_sig_handler_of(), 1);
    EXPECT_EQ(set_backtrace_ucontext(&x), &x);
    EXPECT_EQ(set_backtrace_ucontext(nullptr), nullptr);
    EXPECT_EQ(process_bay_is_exiting(), 0);
}

} // namespace
