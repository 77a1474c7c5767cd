// The error log with the heap made unusable: the program's heap calls go
// through a stand-in (heap_stand_in.h), and once the heap is "broken" any
// call into it says so on standard error and ends the process.
#include <zorvo/errlog.h>

#include "heap_stand_in.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void broken_heap() noexcept
{
    static const char note[] = "<heap used>\n";
    ssize_t ignored = write(STDERR_FILENO, note, sizeof note - 1);
    (void)ignored;
    _exit(42);
}

} // namespace

namespace {

ERRLOG_DEFINE(msg_HEAP_TEST, "TAVEL_SYS", "ASSERTION_FAILED", "Assertion failed: %s");

// The first line of a process: its trace is set up on the way, which loads the
// unwinder through the heap. The line is out, whole, before that.
TEST(ErrlogHeap, FirstLineIsWrittenWithoutTheHeap)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        ztest::set_heap_entry_hook(broken_heap);
        errlog_emit(&msg_HEAP_TEST, "heap is gone");
        _exit(0);
    }
    close(fds[1]);
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string line = "%TAVEL_SYS-ASSERTION_FAILED: Assertion failed: heap is gone\n";
    EXPECT_EQ(err.substr(0, line.size()), line) << err;
    // What may follow is the heap call of the set-up, and only that.
    EXPECT_TRUE(err == line || err == line + "<heap used>\n") << err;
    EXPECT_TRUE(WIFEXITED(status)) << status;
}

} // namespace
