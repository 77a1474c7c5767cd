// The main of every test binary: test processes record their traces into the
// build tree, in small files, unless the test says otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" char *program_invocation_short_name;

int main(int argc, char **argv)
{
    setenv("ZTRACE_DIR", ZORVO_TEST_TRACE_DIR, 0);
    setenv("ZTRACE_SIZE", "1", 0);
    // A trace file named with this pid is a stale one of an earlier process
    // that had the pid: a test that marks its trace before its first message
    // would count that file's messages as its own.
    if (const char *dir = getenv("ZTRACE_DIR"))
        unlink((std::string(dir) + "/" + program_invocation_short_name + "." + std::to_string(getpid()) + ".ztr").c_str());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
