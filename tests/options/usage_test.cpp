// The usage text, printed by a child process: the column layout of every kind
// of entry, the caller's message, and the end with status 1.
#include <zorvo/options.h>

#include "process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Closes each table passed to zorvo_usage here, since the function gets a bare pointer and no
// entry count.
const zoption_entry kEnd = {ZOPTION_END, nullptr, nullptr, ZOPTION_HIDDEN, nullptr};
const zoption_entry kEmptyTable[] = {kEnd};

// Expected in every case, ahead of the table's own entries. The long name is padded to 25
// characters, so "help" takes 21 spaces and the colon lands after 32 characters.
const std::string kSystemLines = "-? | --help                     : Show help\n"
                                 "-v | --version                  : Show version and exit\n"
                                 "-- | ---                        : Orchestrator args\n";

// WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first and a child
// killed by a signal counts as a failure.
bool exited_1(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(Usage, OnlyTheSystemOptions)
{
    // zorvo_usage ends the process, so it has to run in a child; called directly it would end the
    // test program.
    ztest::ToolResult r = ztest::run_captured([] { zorvo_usage(kEmptyTable, nullptr); });
    EXPECT_TRUE(exited_1(r.status)) << r.status;
    EXPECT_EQ(r.out, "Usage:\n" + kSystemLines + "\n");
    EXPECT_EQ(r.err, "");
}

TEST(Usage, ColumnsOfOwnEntries)
{
    // The names of 25 and 26 characters straddle the padding width: the first touches the colon,
    // the second pushes it one place right uncut. 'b' names an argument but takes none, so no
    // brackets appear; 'e' keeps its brackets though both texts are empty.
    const zoption_entry table[] = {
        {'f', nullptr, "Config file", ZOPTION_REQUIRED, "file"},
        {'a', "alpha", "Alpha value", ZOPTION_REQUIRED, "value"},
        {'b', "bravo", "Bravo flag", ZOPTION_NO_ARG, "unused"},
        {'h', "hidden", "Not shown", ZOPTION_HIDDEN, "x"},
        {'H', nullptr, "Not shown either", ZOPTION_HIDDEN, nullptr},
        {'x', "exactly-twenty-five-chars", "Exact", ZOPTION_NO_ARG, nullptr},
        {'l', "a-long-option-name-of-26ch", "Long one", ZOPTION_REQUIRED, "n"},
        {'L', "a-much-longer-option-name-pushes-the-colon", "Longer", ZOPTION_NO_ARG, nullptr},
        {'e', "empty", "", ZOPTION_REQUIRED, ""},
        kEnd,
    };
    ztest::ToolResult r = ztest::run_captured([&] { zorvo_usage(table, nullptr); });
    EXPECT_TRUE(exited_1(r.status)) << r.status;
    EXPECT_EQ(r.out, "Usage:\n" + kSystemLines +
                         "-f                              : Config file [file]\n"
                         "-a | --alpha                    : Alpha value [value]\n"
                         "-b | --bravo                    : Bravo flag\n"
                         "-x | --exactly-twenty-five-chars: Exact\n"
                         "-l | --a-long-option-name-of-26ch: Long one [n]\n"
                         "-L | --a-much-longer-option-name-pushes-the-colon: Longer\n"
                         "-e | --empty                    :  []\n"
                         "\n");
    // Even with exit status 1, the usage text belongs on standard output alone.
    EXPECT_EQ(r.err, "");
}

TEST(Usage, CallersMessage)
{
    // The message comes before "Usage:" and always gains a line end, so "two\nlines\n" leaves a
    // blank line and an empty message still prints one, unlike a null format.
    struct {
        const char *what;
        void (*call)();
        std::string head;
    } cases[] = {
        {"with arguments", [] { zorvo_usage(kEmptyTable, "bad value %d for -%c (%s)", 7, 'q', "quux"); },
         "bad value 7 for -q (quux)\n"},
        {"plain", [] { zorvo_usage(kEmptyTable, "no input given"); }, "no input given\n"},
        {"empty", [] { zorvo_usage(kEmptyTable, "%s", ""); }, "\n"},
        {"its own line ends", [] { zorvo_usage(kEmptyTable, "two\nlines\n"); }, "two\nlines\n\n"},
    };
    for (auto &c : cases) {
        ztest::ToolResult r = ztest::run_captured(c.call);
        EXPECT_TRUE(exited_1(r.status)) << c.what << ": " << r.status;
        EXPECT_EQ(r.out, c.head + "Usage:\n" + kSystemLines + "\n") << c.what;
        EXPECT_EQ(r.err, "") << c.what;
    }
}

// Output still buffered before the call (standard output is a file here)
// comes out first: the end is exit(), which flushes.
TEST(Usage, FlushesEarlierOutput)
{
    ztest::ToolResult r = ztest::run_captured([] {
        fputs("earlier\n", stdout);
        zorvo_usage(kEmptyTable, nullptr);
    });
    // Comparing the whole text checks the order too: usage written around the stdio buffer would
    // put "earlier" last.
    EXPECT_EQ(r.out, "earlier\nUsage:\n" + kSystemLines + "\n");
}

} // namespace
