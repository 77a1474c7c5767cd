// Who records into which file: a trace file belongs to one live process, which
// holds its lock; a process that finds its name taken records beside it.
#include "process.h"
#include "recorder_fixture.h"
#include "ztrace_rt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace {

using Ownership = ztest::RecorderTest;

constexpr unsigned kEach = 2000;

void emit_numbered(const char *who, unsigned n)
{
    for (unsigned i = 0; i < n; ++i)
        zt_rt_TEXT_NUM(who, i);
}

std::vector<std::string> numbered(const std::string &who, unsigned n)
{
    std::vector<std::string> v;
    for (unsigned i = 0; i < n; ++i)
        v.push_back("text " + who + " number " + std::to_string(i));
    return v;
}

// The error-log line of a process that found `wanted` held and took `used`.
std::string taken_line(const std::string &wanted, const std::string &used)
{
    return "%ZTRACE-FILE_TAKEN: trace file " + wanted + " is held by another process; recording into " + used;
}

// What the trace under the other name holds: that line first (the error log
// records it too), then the process's own messages.
std::vector<std::string> moved(const std::string &wanted, const std::string &used, const std::string &who,
                               unsigned n)
{
    std::vector<std::string> v = numbered(who, n);
    v.insert(v.begin(), taken_line(wanted, used));
    return v;
}

// A pipe that a child waits on until the test lets it go.
struct Gate {
    int fd[2];
    Gate() { EXPECT_EQ(pipe(fd), 0); }
    ~Gate()
    {
        close(fd[0]);
        close(fd[1]);
    }
    void wait() const
    {
        char c;
        EXPECT_EQ(read(fd[0], &c, 1), 1);
    }
    void open_for(int n) const
    {
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(write(fd[1], "x", 1), 1);
    }
};

int wait_status(pid_t pid)
{
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

// A child that records ten numbered messages once `gate` opens, into `file`
// or, when that is empty, under the default name in `dir`; its standard error
// goes to `err`.
pid_t gated_recorder(const Gate &gate, const std::string &file, const std::string &dir, const std::string &err)
{
    pid_t child = fork();
    if (child != 0)
        return child;
    if (!file.empty()) {
        setenv("ZTRACE_FILE", file.c_str(), 1);
    } else {
        unsetenv("ZTRACE_FILE");
        setenv("ZTRACE_DIR", dir.c_str(), 1);
    }
    ztest::stderr_to(err);
    gate.wait();
    emit_numbered("child", 10);
    _exit(0);
}

TEST_F(Ownership, ForkedChildOfANamedFileRecordsBesideIt)
{
    std::string err = dir_ + "/stderr";
    int status = record([&] {
        ztest::stderr_to(err);
        emit_numbered("before", 10);
        pid_t child = fork();
        if (child == 0) {
            emit_numbered("child", kEach);
            _exit(0);
        }
        emit_numbered("parent", kEach); // while the child records too
        _exit(wait_status(child) == 0 ? 0 : 3);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::vector<std::string> parent = numbered("before", 10), rest = numbered("parent", kEach);
    parent.insert(parent.end(), rest.begin(), rest.end());
    EXPECT_EQ(texts(), parent);
    std::string other = dir_ + "/trace-1.ztr";
    EXPECT_EQ(texts_of(other), moved(file_, other, "child", kEach));
    EXPECT_EQ(ztest::file_text(err), taken_line(file_, other) + "\n");
}

// Started at once on one file: neither dies, and each records whole into a
// file of its own (which one gets the name is a race).
TEST_F(Ownership, TwoProcessesOnOneNamedFile)
{
    for (int round = 0; round < 5; ++round) {
        Gate gate, done, end;
        pid_t pids[2];
        const char *who[2] = {"first", "second"};
        for (int k = 0; k < 2; ++k) {
            pids[k] = fork();
            if (pids[k] == 0) {
                setenv("ZTRACE_FILE", file_.c_str(), 1);
                ztest::stderr_to(dir_ + "/stderr");
                gate.wait();
                emit_numbered(who[k], kEach);
                // Both live until both have recorded: a file left behind would be
                // taken over, as it should.
                done.open_for(1);
                end.wait();
                _exit(0);
            }
        }
        gate.open_for(2);
        done.wait();
        done.wait();
        end.open_for(2);
        for (pid_t p : pids)
            ASSERT_EQ(wait_status(p), 0) << "round " << round;
        std::string other = dir_ + "/trace-1.ztr";
        std::vector<std::string> here = texts_of(file_), there = texts_of(other);
        ASSERT_FALSE(here.empty()) << "round " << round;
        int k = here[0].find("second") != std::string::npos ? 1 : 0;
        EXPECT_EQ(here, numbered(who[k], kEach)) << "round " << round;
        EXPECT_EQ(there, moved(file_, other, who[1 - k], kEach)) << "round " << round;
        unlink(file_.c_str());
        unlink((dir_ + "/trace-1.ztr").c_str());
    }
}

// A default name that another live process holds (as when processes of two
// pid namespaces share a trace directory) is left alone; one whose holder is
// gone is replaced.
TEST_F(Ownership, DefaultNameHeldOrLeftBehind)
{
    for (bool held : {true, false}) {
        Gate gate;
        std::string err = dir_ + "/stderr";
        pid_t child = gated_recorder(gate, "", dir_, err);
        std::string name = dir_ + "/trace_recorder_test." + std::to_string(child);
        int fd = open((name + ".ztr").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "someone else's", 14), 14);
        if (held) {
            ASSERT_EQ(flock(fd, LOCK_EX), 0);
        }
        gate.open_for(1);
        ASSERT_EQ(wait_status(child), 0);
        close(fd);
        if (held) {
            EXPECT_EQ(ztest::file_text(name + ".ztr"), "someone else's");
            EXPECT_EQ(texts_of(name + "-1.ztr"), moved(name + ".ztr", name + "-1.ztr", "child", 10));
            EXPECT_EQ(ztest::file_text(err), taken_line(name + ".ztr", name + "-1.ztr") + "\n");
        } else {
            EXPECT_EQ(texts_of(name + ".ztr"), numbered("child", 10));
            EXPECT_EQ(ztest::file_text(err), "");
        }
        unlink(err.c_str());
    }
}

// A file of more than 2 GiB left at the trace file's name (sparse here) is
// replaced like any file left behind, named or of the default name, on 32-bit
// builds too: there its size trips the same check that 64-bit inode numbers do.
TEST_F(Ownership, AFileOfMoreThanTwoGiBLeftBehindIsReplaced)
{
    for (bool named : {true, false}) {
        Gate gate;
        std::string err = dir_ + "/stderr";
        pid_t child = gated_recorder(gate, named ? file_ : "", dir_, err);
        std::string name = named ? file_ : dir_ + "/trace_recorder_test." + std::to_string(child) + ".ztr";
        int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate64(fd, off64_t{3} << 30), 0);
        close(fd);
        gate.open_for(1);
        ASSERT_EQ(wait_status(child), 0);
        EXPECT_EQ(texts_of(name), numbered("child", 10)) << (named ? "named" : "default name");
        EXPECT_EQ(ztest::file_text(err), "") << (named ? "named" : "default name");
        unlink(err.c_str());
    }
}

// Two processes that are both pid 1, in pid namespaces of their own, sharing
// the trace directory.
TEST_F(Ownership, PidNamespacesSharingADirectory)
{
    Gate gate, done, end;
    pid_t outer[2];
    for (int k = 0; k < 2; ++k) {
        outer[k] = fork();
        if (outer[k] != 0)
            continue;
        if (unshare(CLONE_NEWPID) != 0) {
            done.open_for(1);
            _exit(77);
        }
        pid_t inner = fork();
        if (inner == 0) {
            unsetenv("ZTRACE_FILE");
            setenv("ZTRACE_DIR", dir_.c_str(), 1);
            ztest::stderr_to("/dev/null");
            gate.wait();
            emit_numbered(k == 0 ? "first" : "second", kEach);
            done.open_for(1); // both live until both have recorded
            end.wait();
            _exit(getpid() == 1 ? 0 : 4);
        }
        _exit(inner > 0 && wait_status(inner) == 0 ? 0 : 5);
    }
    gate.open_for(2);
    done.wait();
    done.wait();
    end.open_for(2);
    int status[2] = {wait_status(outer[0]), wait_status(outer[1])};
    if (WIFEXITED(status[0]) && WEXITSTATUS(status[0]) == 77) {
        GTEST_SKIP() << "no pid namespaces here";
    }
    ASSERT_EQ(status[0], 0);
    ASSERT_EQ(status[1], 0);
    std::string name = dir_ + "/trace_recorder_test.1";
    std::vector<std::string> here = texts_of(name + ".ztr"), there = texts_of(name + "-1.ztr");
    ASSERT_FALSE(here.empty());
    const char *who[2] = {"first", "second"};
    int k = here[0].find("second") != std::string::npos ? 1 : 0;
    EXPECT_EQ(here, numbered(who[k], kEach));
    EXPECT_EQ(there, moved(name + ".ztr", name + "-1.ztr", who[1 - k], kEach));
}

} // namespace
