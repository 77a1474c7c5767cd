// The main of every test binary: test processes record their traces into the
// build tree, in small files, unless the test says otherwise.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    setenv("ZTRACE_DIR", ZORVO_TEST_TRACE_DIR, 0);
    setenv("ZTRACE_SIZE", "1", 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
