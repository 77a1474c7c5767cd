// The recorder in a process whose limits or descriptors are not the usual
// ones: it records what it can, never ends the process, and nothing else that
// the process does spoils the file.
#include "process.h"
#include "recorder_fixture.h"
#include "ztrace_rt.h"

#include <zorvo/errlog.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Limits = ztest::RecorderTest;

void limit_file_size(rlim_t bytes)
{
    struct rlimit limit = {bytes, bytes};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

// A file size limit below the trace's size: sizing the file must not end the
// process with SIGXFSZ; it records nothing. A limit that the file fits in
// records as usual.
TEST_F(Limits, FileSizeLimit)
{
    int status = record(
        [] {
            limit_file_size(rlim_t{1} << 20);
            zt_rt_TEXT("below the limit");
            zt_rt_NUM(1);
        },
        {{"ZTRACE_SIZE", "4"}});
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    status = record(
        [] {
            limit_file_size(rlim_t{1} << 20);
            zt_rt_TEXT("at the limit");
        },
        {{"ZTRACE_SIZE", "1"}});
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(texts(), std::vector<std::string>{"text at the limit"});
}

// A process started with a standard stream closed: the trace file must not
// take the stream's number, or whatever the process writes to the stream
// (here the error log's lines on standard error) overwrites the file.
TEST_F(Limits, StandardStreamClosedAtStart)
{
    struct Case {
        int closed;
        const char *what;
    };
    for (Case c : {Case{STDERR_FILENO, "error log"}, Case{STDOUT_FILENO, "own output"}}) {
        SCOPED_TRACE(c.what);
        int status = record([c] {
            close(c.closed);
            zt_rt_TEXT("first");
            ERRLOG_DEFINE(msg_LINE, "LIMITS", "LINE", "%s");
            errlog_emit(&msg_LINE, "a line for standard error");
            static const char kOwn[] = "a line of the process's own output\n";
            ssize_t ignored = write(STDOUT_FILENO, kOwn, sizeof kOwn - 1);
            (void)ignored;
            zt_rt_TEXT("last");
        });
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(texts(),
                  (std::vector<std::string>{"text first", "%LIMITS-LINE: a line for standard error", "text last"}));
    }
}

} // namespace
