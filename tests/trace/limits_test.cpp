// The recorder in a process whose limits or descriptors are not the usual
// ones: it records what it can, never ends the process, and nothing else that
// the process does spoils the file.
#include "process.h"
#include "recorder_fixture.h"
#include "ztrace_rt.h"

#include <zorvo/errlog.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Set in a recording child: its file system has no fallocate(), as some
// network and user-space file systems have none.
std::atomic<bool> g_no_fallocate{false};

using FallocateFn = int (*)(int, int, off_t, off_t);

} // namespace

// Exported so that the recorder's call binds here, and named by its symbol:
// on a 32-bit target the headers give fallocate with a 64-bit off_t another
// name. Refuses while g_no_fallocate is set; passes the call on to the C
// library's own of that name otherwise, looked up when the program starts:
// the recorder may size its file in a signal handler, where dlsym must not run.
#define FALLOCATE_STAND_IN(fn, name)                                                                    \
    const FallocateFn real_##fn = reinterpret_cast<FallocateFn>(dlsym(RTLD_NEXT, name));                 \
    extern "C" __attribute__((visibility("default"))) int fn(int, int, off_t, off_t) noexcept __asm__(name); \
    extern "C" int fn(int fd, int mode, off_t offset, off_t len) noexcept                               \
    {                                                                                                  \
        if (g_no_fallocate.load(std::memory_order_relaxed)) {                                          \
            errno = EOPNOTSUPP;                                                                        \
            return -1;                                                                                 \
        }                                                                                              \
        return real_##fn(fd, mode, offset, len);                                                       \
    }

#if __SIZEOF_LONG__ == 8
FALLOCATE_STAND_IN(stand_in_fallocate, "fallocate")
#endif
FALLOCATE_STAND_IN(stand_in_fallocate64, "fallocate64")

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

// On a file system without fallocate() what the recorder uses must still have
// its blocks: in a sparse file, the first record in a block that the full disk
// cannot give ends the process with SIGBUS. The header's first page and the
// chunk recorded into are written out; the rest of the file stays a hole.
TEST_F(Limits, FileSystemWithoutFallocate)
{
    int status = record(
        [] {
            g_no_fallocate.store(true);
            zt_rt_TEXT("recorded");
        },
        {{"ZTRACE_SIZE", "1"}});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(texts(), std::vector<std::string>{"text recorded"});
    struct stat st = {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    long long allocated = static_cast<long long>(st.st_blocks) * 512;
    EXPECT_GE(allocated, 4096 + 16384);
    EXPECT_LT(allocated, st.st_size);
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

// A library's catalogue first used while the process has no descriptor free:
// the recorder cannot look up which file holds it then, and must do so later
// rather than leave that catalogue's messages, the ones of that moment
// included, without their texts.
TEST_F(Limits, CatalogueFirstSeenWithoutADescriptorFree)
{
    std::string err = dir_ + "/stderr";
    int status = record([&] {
        ztest::stderr_to(err);
        zt_rt_TEXT("first");
        ERRLOG_DEFINE(msg_LINE, "LIMITS", "LINE", "%s");
        int lowest = dup(0);
        close(lowest);
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        rlim_t usual = limit.rlim_cur;
        limit.rlim_cur = static_cast<rlim_t>(lowest);
        setrlimit(RLIMIT_NOFILE, &limit);
        errlog_emit(&msg_LINE, "out of descriptors");
        limit.rlim_cur = usual;
        setrlimit(RLIMIT_NOFILE, &limit);
        errlog_emit(&msg_LINE, "afterwards");
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(texts(), (std::vector<std::string>{"text first", "%LIMITS-LINE: out of descriptors",
                                                 "%LIMITS-LINE: afterwards"}));
}

// A level-0 message tells why the process ends: one that the trace cannot
// take, here for want of a descriptor for the file, goes to standard error as
// one line in the error log's form, with the values it has. Messages of other
// levels do not.
TEST_F(Limits, Level0MessageThatCannotBeRecordedGoesToStandardError)
{
    std::string err = dir_ + "/stderr";
    int status = record([&] {
        ztest::stderr_to(err);
        int lowest = dup(0);
        close(lowest);
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest);
        setrlimit(RLIMIT_NOFILE, &limit);
        zt_rt_ERROR(3);
        zt_rt_FATAL("no \"file\"\n");
        zt_rt_FATAL(nullptr);
        zt_rt_FATAL_NUM_TEXT(-1, "Too many open files");
        zt_rt_FATAL_WIDE(UINT64_MAX, 24);
        zt_rt_FATAL_THREE("a", "b", "c");
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ztest::file_text(err), "%ZTRACE-UNRECORDED: catalogue 9 message 16: \"no \\\"file\\\"\\x0a\"\n"
                                     "%ZTRACE-UNRECORDED: catalogue 9 message 16: (null)\n"
                                     "%ZTRACE-UNRECORDED: catalogue 9 message 21: 0xffffffff, \"Too many open files\"\n"
                                     "%ZTRACE-UNRECORDED: catalogue 9 message 22: 0xffffffffffffffff, 24\n"
                                     "%ZTRACE-UNRECORDED: catalogue 9 message 23 (values not shown)\n");
}

} // namespace
