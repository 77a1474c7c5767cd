// The single-instance lock between real processes: instance_probe, stamped
// ZPROC_INSTANCE_TEST, asks whether another instance runs at its location.
// Each test process uses locations of its own (its pid in the slot), so that
// tests running side by side never meet at a lock file.
#include <gtest/gtest.h>

#include <zorvo/platform.h>

#include "chassis_dir.h"
#include "process.h"
#include "subtype_names.h"
#include "trace_capture.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using ztest::TracedMessage;

// A running instance_probe with a pipe to its standard input and one from its
// standard output, recording its trace into a file of its own.
class Probe {
public:
    Probe(const std::string &trace, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = ztest::tool_argv(INSTANCE_PROBE, args);
        int in[2], out[2];
        // Closed on exec: a later probe must not keep this one's input open.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            std::abort();
        setenv("ZTRACE_FILE", trace.c_str(), 1);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            ztest::exec_argv(argv);
        }
        unsetenv("ZTRACE_FILE");
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Probe() { finish(); }
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;

    pid_t pid() const { return pid_; }

    // Writes `text` to the probe's standard input.
    void send(const std::string &text) { (void)!write(in_, text.data(), text.size()); }

    // The next answer the probe printed; "" when it ended first.
    std::string answer()
    {
        std::string line;
        char c;
        while (read(out_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    // Lets a holding probe end; its wait status.
    int finish()
    {
        if (pid_ > 0) {
            close(in_);
            close(out_);
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    int status_ = -1;
};

class InstanceLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("ZTRACE_LEVEL", "7", 1);
        slot_ = 1000 + getpid() % 30000;
        dir_ = chassis_.root() / "traces";
        std::filesystem::create_directory(dir_);
        ztest::board_of_family(chassis_, ZORVO_FAMILY_TAVEL);
        chassis_.set("hwprop/etc/image/variant", "standard");
        at_bay(0);
    }
    void TearDown() override
    {
        for (int bay : {0, 1})
            unlink(lock_file(bay).c_str());
    }

    // The board's location: control card <slot>, this bay.
    void at_bay(int bay) { chassis_.set("location", "2 " + std::to_string(slot_) + " " + std::to_string(bay)); }
    std::string location(int bay) const { return "cc" + std::to_string(slot_) + "." + std::to_string(bay); }
    std::string lock_file(int bay) const { return "/var/tmp/instance_test-" + location(bay) + ".lock"; }
    std::string trace(const std::string &name) const { return (dir_ / (name + ".ztr")).string(); }

    // The probe's messages of process identity, but for reading its stamp.
    std::vector<TracedMessage> lock_messages(const std::string &name) const
    {
        std::vector<TracedMessage> out;
        for (const auto &m : ztest::trace_file(trace(name))) {
            if (m.module == "procutil" && m.index != 6)
                out.push_back(m);
        }
        return out;
    }

    static TracedMessage procutil(int level, int index, const std::string &text)
    {
        return {"procutil", level, 0, 1, index, text};
    }

    ztest::ChassisDir chassis_;
    int slot_ = 0;
    std::filesystem::path dir_;
};

// The first instance holds the lock for its whole life, and a later check of
// its own keeps it; the second is told of the first, by pid.
TEST_F(InstanceLock, SecondInstanceIsToldOfTheFirst)
{
    Probe first(trace("first"), {"twice", "hold"});
    ASSERT_EQ(first.answer(), "0");
    ASSERT_EQ(first.answer(), "0");

    Probe second(trace("second"), {});
    EXPECT_EQ(second.answer(), "1");
    EXPECT_EQ(second.finish(), 0);
    std::string owner = std::to_string(first.pid());
    EXPECT_EQ(lock_messages("second"),
              (std::vector<TracedMessage>{
                  procutil(7, 15, "Attempting to open lockfile [" + lock_file(0) + "]"),
                  procutil(7, 19, "cannot acquire lock for instance_test on " + location(0) +
                                      ", current owner pid=" + owner),
                  procutil(3, 11, "Process instance_test, pid " + owner + " already running"),
              }));

    struct stat st;
    ASSERT_EQ(lstat(lock_file(0).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // Once the first has ended the lock is free again.
    EXPECT_EQ(first.finish(), 0);
    Probe third(trace("third"), {});
    EXPECT_EQ(third.answer(), "0");
}

// A supervisor starts the next instance just as the last one ends: the
// holder that refused the lock is gone before the check asks who it was. The
// check takes the lock then, rather than report itself as the holder.
TEST_F(InstanceLock, AHolderGoneBeforeItIsNamedLeavesTheLockToTheNext)
{
    Probe holder(trace("holder"), {"hold"});
    ASSERT_EQ(holder.answer(), "0");
    Probe next(trace("next"), {"holder-ends-first", "hold"});
    ASSERT_EQ(next.answer(), "asking");
    EXPECT_EQ(holder.finish(), 0);
    next.send("\n");
    EXPECT_EQ(next.answer(), "0");
    EXPECT_EQ(lock_messages("next"),
              std::vector<TracedMessage>{procutil(7, 15, "Attempting to open lockfile [" + lock_file(0) + "]")});

    // The lock is the next instance's now.
    Probe third(trace("third"), {});
    EXPECT_EQ(third.answer(), "1");
    EXPECT_EQ(lock_messages("third").back(),
              procutil(3, 11, "Process instance_test, pid " + std::to_string(next.pid()) + " already running"));
}

// A lock that is refused, and free whenever the check asks who holds it, no
// matter how often it tries: the check gives up after a few rounds and names
// no holder (never itself).
TEST_F(InstanceLock, ALockThatKeepsComingFreeIsReportedWithoutAHolder)
{
    Probe holder(trace("holder"), {"hold"});
    ASSERT_EQ(holder.answer(), "0");
    Probe churned(trace("churned"), {"lock-always-free"});
    EXPECT_EQ(churned.answer(), "1");
    EXPECT_EQ(churned.finish(), 0);
    EXPECT_EQ(lock_messages("churned"),
              (std::vector<TracedMessage>{
                  procutil(7, 15, "Attempting to open lockfile [" + lock_file(0) + "]"),
                  procutil(7, 19, "cannot acquire lock for instance_test on " + location(0) + ", current owner pid=-1"),
                  procutil(3, 11, "Process instance_test, pid -1 already running"),
              }));
}

// A forked child inherits the lock's descriptor but not the lock: it is told
// of its parent, and the parent still holds the lock after the child ended.
TEST_F(InstanceLock, ForkedChildIsToldOfItsParent)
{
    Probe parent(trace("parent"), {"fork", "hold"});
    ASSERT_EQ(parent.answer(), "0");
    EXPECT_EQ(parent.answer(), "1");
    Probe other(trace("other"), {});
    EXPECT_EQ(other.answer(), "1");
}

TEST_F(InstanceLock, DifferentLocationsDoNotMeet)
{
    Probe first(trace("first"), {"hold"});
    ASSERT_EQ(first.answer(), "0");
    at_bay(1);
    Probe second(trace("second"), {"hold"});
    EXPECT_EQ(second.answer(), "0");
    EXPECT_EQ(lock_messages("second"),
              std::vector<TracedMessage>{procutil(7, 15, "Attempting to open lockfile [" + lock_file(1) + "]")});
}

// A process started with its standard error closed must not hold its lock on
// that number: opening its standard error afresh later would close the lock's
// descriptor, and with it the lock.
TEST_F(InstanceLock, LockOutlivesAStandardStreamOpenedAfresh)
{
    Probe first(trace("first"), {"no-stderr", "hold"});
    ASSERT_EQ(first.answer(), "0");
    Probe second(trace("second"), {});
    EXPECT_EQ(second.answer(), "1");
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(first.finish(), 0);
}

// /var/tmp is everyone's: a link planted at the lock file's name ends the
// process rather than make it create or lock the file it points to.
TEST_F(InstanceLock, PlantedSymbolicLinkIsNotFollowed)
{
    std::string target = (chassis_.root() / "planted-target").string();
    ASSERT_EQ(symlink(target.c_str(), lock_file(0).c_str()), 0) << strerror(errno);
    Probe probe(trace("probe"), {});
    EXPECT_EQ(probe.answer(), "");
    int status = probe.finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_FALSE(std::filesystem::exists(target));
    std::vector<TracedMessage> m = lock_messages("probe");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1], procutil(0, 16, "error [" + std::to_string(ELOOP) + "] opening lockfile (" +
                                        strerror(ELOOP) + ")"));
}

TEST_F(InstanceLock, ConfigurationErrorsEndTheProcess)
{
    const struct {
        const char *what;
        void (*board)(ztest::ChassisDir &);
        TracedMessage message;
    } cases[] = {
        {"location unresolved", [](ztest::ChassisDir &c) { c.fault("location", EIO); },
         procutil(0, 9, std::string("error [5] resolving location location (") + strerror(EIO) + ")")},
        {"own tag without a record", [](ztest::ChassisDir &c) { ztest::board_of_family(c, ZORVO_FAMILY_IVREL); },
         procutil(0, 10, "Cannot resolve ZPROC_SELF")},
    };
    for (const auto &c : cases) {
        c.board(chassis_);
        Probe probe(trace(c.what), {});
        int status = probe.finish();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << c.what << " " << status;
        EXPECT_EQ(lock_messages(c.what), std::vector<TracedMessage>{c.message}) << c.what;
        chassis_.remove("location.errno");
    }
}

// A process out of descriptors ends with the real cause: the location's
// EMFILE reaches the message, and when the trace file could not be opened
// either, the message reaches standard error.
TEST_F(InstanceLock, OutOfDescriptorsEndsWithTheRealCause)
{
    const std::string cause = std::string("Too many open files");
    ASSERT_EQ(cause, strerror(EMFILE));
    for (int free : {1, 0}) {
        std::string name = "free" + std::to_string(free);
        std::string err = (dir_ / (name + ".err")).string();
        Probe probe(trace(name), {"err=" + err, "free=" + std::to_string(free)});
        int status = probe.finish();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << name << " " << status;
        if (free == 1) {
            // The trace file took the one descriptor, so the catalogue's file
            // could not be looked up either: the decoder may show the values
            // alone, EMFILE (24) first.
            std::vector<TracedMessage> ends = lock_messages(name);
            ASSERT_FALSE(ends.empty()) << name;
            const TracedMessage &last = ends.back();
            EXPECT_EQ(last.level, 0);
            EXPECT_EQ(last.index, 9);
            EXPECT_TRUE(last.text == "error [24] resolving location location (" + cause + ")" ||
                        last.text.find("message 9, payload: 18 00 00 00 ") != std::string::npos)
                << last.text;
        } else {
            EXPECT_FALSE(std::filesystem::exists(trace(name)));
            std::ifstream in(err);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The process's own line first; an emulator may add its report of the abort.
            std::string line = text.substr(0, text.find('\n') + 1);
            EXPECT_EQ(line, "%ZTRACE-UNRECORDED: catalogue 1 message 9: 24, \"" + cause + "\"\n") << text;
        }
    }
}

} // namespace
