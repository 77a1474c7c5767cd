// Crash backtraces: SIGURG writes the backtrace file, the messages of each
// outcome, captures for other components, the simulator's statistics, and the
// fault signal sent to the parent.
#include <zorvo/evloop.h>
#include <zorvo/signal.h>
#include <zorvo/unwindsim.h>
#include <zorvo/ztrace.h>

#include "chassis_dir.h"
#include "signal_support.h"

#include <board_subtypes.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Sends real SIGURGs through an event loop and compares the backtrace file and the trace messages
// word for word. The fixture makes a temporary directory and a loop. Its sigurg() raises the
// signal, runs one turn and returns what was traced. The frames saved on the way stay in
// SIG_BKTRACE_FRAMES and SIG_BKTRACE_SIZE, from which frames_text() rebuilds the expected text.
// Steps that might hang or end the process run in a child, and the parent judges its exit status.
constexpr const char *kVar = "PROC_SCOREBOARD_BKTRACE_FILE";

struct Bktrace : ::testing::Test {
    void SetUp() override
    {
        setenv("ZTRACE_LEVEL", "7", 1); // messages 2 and 3 are details
        // mkdtemp fills in the X's of dir_ in place, so path() is usable only after this call.
        ASSERT_NE(mkdtemp(dir_), nullptr);
        ASSERT_EQ(zorvo_signal_init(ctx, nullptr), 0);
    }
    void TearDown() override
    {
        evloop_destroy(ctx);
        std::string cmd = std::string("rm -rf ") + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char *name) const { return std::string(dir_) + "/" + name; }
    // SIGURG to the process, through the loop; the messages it emitted.
    std::vector<std::string> sigurg()
    {
        // The mark comes before the kill, so messages of earlier signals or of the setup are not
        // returned.
        ztest::TraceMark mark;
        EXPECT_EQ(kill(getpid(), SIGURG), 0);
        // SIGURG is blocked and stays pending after the kill, so a wait without a time limit
        // returns at once with 1.
        EXPECT_EQ(evloop_run_once(ctx, -1), 1);
        std::vector<std::string> out;
        for (const auto &m : mark.since()) {
            EXPECT_EQ(m.module, "zsignal");
            // Index and level come first: message 4 at level 5 reads "4/5 Opening file, ...".
            out.push_back(std::to_string(m.index) + "/" + std::to_string(m.level) + " " + m.text);
        }
        return out;
    }
    void *ctx = evloop_create();
    char dir_[32] = "/tmp/zsignal-bt-XXXXXX";
};

// Formats the frames saved by the last SIGURG, so it has to run before another signal replaces
// them.
std::string frames_text()
{
    char text[512];
    ztrace_traceback_format(text, sizeof text, 0, SIG_BKTRACE_FRAMES, SIG_BKTRACE_SIZE);
    return text;
}

TEST_F(Bktrace, WritesThePidAndTheFramesReplacingTheFile)
{
    std::string file = path("bt");
    std::string older(2000, 'x'); // longer than what replaces it
    FILE *f = fopen(file.c_str(), "w");
    fputs(older.c_str(), f);
    fclose(f);
    setenv(kVar, file.c_str(), 1);
    uint32_t before = zorvo_signal_get_count(SIGURG);
    auto messages = sigurg();
    EXPECT_EQ(zorvo_signal_get_count(SIGURG), before + 1);
    ASSERT_GT(SIG_BKTRACE_SIZE, 0) << "the pre-handler saved the loop's stack";
    std::string text = frames_text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(ztest::read_file(file), "Process PID: " + std::to_string(getpid()) + "\n" + text + " \n");
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "1/5 Received SIGURG backtrace signal, now printing",
                            "2/7 Found value " + file + " for PROC_SCOREBOARD_BKTRACE_FILE",
                            "4/5 Opening file, " + file,
                            R"(8/5 Stack trace:\n)",
                            "9/5 " + text + R"( \n)",
                            "10/5 Stack trace finished",
                        }));
}

// A file that takes no text (a full disk, here /dev/full): the trace says so
// after its "finished", instead of leaving an empty file unreported.
TEST_F(Bktrace, FailedWriteIsReported)
{
    setenv(kVar, "/dev/full", 1);
    auto messages = sigurg();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.end()[-2], "10/5 Stack trace finished");
    EXPECT_EQ(messages.back(), std::string("12/3 Cannot write backtrace file /dev/full: ") + strerror(ENOSPC));
}

TEST_F(Bktrace, OutcomesWithoutABacktrace)
{
    std::string target = path("target");
    FILE *f = fopen(target.c_str(), "w");
    fputs("keep", f);
    fclose(f);
    std::string link = path("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string missing = path("no/such/dir/bt");

    unsetenv(kVar);
    EXPECT_EQ(sigurg(), (std::vector<std::string>{
                            "1/5 Received SIGURG backtrace signal, now printing",
                            "3/7 No value for environment variable PROC_SCOREBOARD_BKTRACE_FILE",
                            "6/3 Unable to get the value of ENV_PROC_SCOREBOARD_BKTRACE_FILE",
                        }));
    // A missing directory, and a symbolic link, which is never followed.
    for (const std::string &p : {missing, link}) {
        setenv(kVar, p.c_str(), 1);
        EXPECT_EQ(sigurg(), (std::vector<std::string>{
                                "1/5 Received SIGURG backtrace signal, now printing",
                                "2/7 Found value " + p + " for PROC_SCOREBOARD_BKTRACE_FILE",
                                "4/5 Opening file, " + p,
                                "5/3 Cannot open file " + p + R"( for writing.\n)",
                            }));
    }
    EXPECT_EQ(ztest::read_file(target), "keep");
    EXPECT_EQ(zorvo_signal_get_count(SIGURG), 3u);

    // No frames: the file is made empty.
    std::string file = path("empty");
    setenv(kVar, file.c_str(), 1);
    SIG_BKTRACE_SIZE = 0;
    ztest::TraceMark mark;
    zsignal_write_backtrace(nullptr, nullptr, nullptr);
    EXPECT_EQ(ztest::read_file(file), "");
    auto ms = mark.since();
    ASSERT_FALSE(ms.empty());
    EXPECT_EQ(ms.back().text, "backtrace is empty");
    EXPECT_EQ(ms.back().level, 3);
}

// A FIFO planted at the file's name, that nobody reads: the handler runs in
// the loop and must not wait in open() for a reader (in a child, so that the
// test itself cannot hang).
TEST_F(Bktrace, PlantedFifoDoesNotHoldUpTheLoop)
{
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    setenv(kVar, fifo.c_str(), 1);
    pid_t pid = fork();
    if (pid == 0) {
        zsignal_write_backtrace(nullptr, nullptr, nullptr);
        // Leaves without the fixture's TearDown, which would remove the directory the parent still
        // uses.
        _exit(0);
    }
    int status = -1;
    // At most 1000 polls of 10 ms, so a blocked child is noticed after about ten seconds.
    for (int waited_ms = 0; waited_ms < 10000 && waitpid(pid, &status, WNOHANG) == 0; waited_ms += 10)
        usleep(10 * 1000);
    // A child already reaped by the loop above gives -1 here and leaves status as it was; 0 means
    // that it still runs.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the handler still waits on the FIFO";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Traceback, CapturesAndTellsTheEventLibrary)
{
    void *frames[64] = {};
    // While capturing, a watchdog period is not charged to the callback: the
    // depth is back to 0 afterwards.
    tavel_get_traceback(frames, 64);
    EXPECT_NE(frames[0], nullptr);
    // The call answers with the depth before the change: 0 shows that the capture left nothing
    // raised, and the next call gets back the 1 set here.
    EXPECT_EQ(evloop_inform_hog_backtrace(1), 0);
    EXPECT_EQ(evloop_inform_hog_backtrace(0), 1);
    // The second slot lies past the capacity of 1 and must stay null.
    void *one[2] = {nullptr, nullptr};
    tavel_get_traceback(one, 1);
    EXPECT_NE(one[0], nullptr);
    EXPECT_EQ(one[1], nullptr) << "never past the capacity";
}

TEST(BacktraceStats, ThreeLinesAndTheCursor)
{
    unwindsim_stats s{};
    ASSERT_EQ(unwindsim_get_stats(&s), 0);
    // The lengths below hold for one-digit counters, so no earlier unwinding may have raised them.
    ASSERT_EQ(s.instructions, 0u) << "nothing unwound in this process yet";
    char buf[256];
    memset(buf, '#', sizeof buf);
    char *cursor = buf;
    size_t room = sizeof buf;
    // The lines are 41, 54 and 44 characters long. The result is the length of the last one, while
    // the cursor moves past the first two only: 41 + 54 = 95.
    EXPECT_EQ(get_backtrace_stats(&cursor, &room), 44);
    EXPECT_EQ(cursor, buf + 95);
    EXPECT_EQ(room, sizeof buf - 95);
    EXPECT_EQ(std::string(buf), "Simulated 0 instructions ( 0 unhandled )\n"
                                "Resolutions: ( 0 prolog, 0 implementation, 0 epilog )\n"
                                "Errors: 0, Exhaustions: 0, Memory writes: 0\n");

    // Too little room: the text is cut, the cursor stays inside the buffer.
    for (size_t small : {size_t{0}, size_t{1}, size_t{20}, size_t{41}, size_t{42}, size_t{60}, size_t{96}}) {
        char tiny[128];
        memset(tiny, '#', sizeof tiny);
        cursor = tiny;
        room = small;
        // Room 41 holds the first line but not its terminator, 42 holds both, 60 cuts the second
        // line, and 96 is two lines and a terminator.
        get_backtrace_stats(&cursor, &room);
        // One byte is kept for the terminator, so room 20 lets the cursor advance by 19 at most;
        // with room 0 it may not move.
        EXPECT_LE(cursor, tiny + (small ? small - 1 : 0)) << small;
        EXPECT_EQ(static_cast<size_t>(cursor - tiny) + room, small) << small;
        EXPECT_EQ(tiny[small], '#') << "nothing written past the room, " << small;
    }
}

// Both listed subtypes give SIGRTMIN and others SIGUSR1. The case with an added X shows that the
// whole name is compared, not its beginning.
TEST(FaultSignal, ToTheParentBySubtype)
{
    // The child is the parent of a grandchild that reports what it received.
    struct Case {
        std::string subtype;
        int signo;
    } cases[] = {
        {zorvo::catalogue::kSigrtminSubtypes[0], SIGRTMIN},
        {zorvo::catalogue::kSigrtminSubtypes[1], SIGRTMIN},
        {"TVL-7100", SIGUSR1},
        {std::string(zorvo::catalogue::kSigrtminSubtypes[0]) + "X", SIGUSR1},
    };
    for (const auto &k : cases) {
        ztest::ChassisDir board;
        board.set("board/subtype", k.subtype);
        int status = ztest::run_in_child([&] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGUSR1);
            sigaddset(&set, SIGRTMIN);
            // Blocked before the fork, so a signal that arrives before sigwait stays pending;
            // unblocked, its default action would end the child.
            sigprocmask(SIG_BLOCK, &set, nullptr);
            pid_t kid = fork();
            if (kid == 0) {
                send_fault_signal_to_parent();
                _exit(0);
            }
            int got = 0;
            sigwait(&set, &got);
            waitpid(kid, nullptr, 0);
            // The signal number travels as the exit status, which has room for it in its 8 bits.
            _exit(got);
        });
        EXPECT_EQ(WEXITSTATUS(status), k.signo) << k.subtype;
    }
    // A board whose subtype cannot be read is not one of the two.
    ztest::ChassisDir broken;
    broken.fault("board/subtype", 5);
    int status = ztest::run_in_child([] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGRTMIN);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        if (fork() == 0) {
            send_fault_signal_to_parent();
            _exit(0);
        }
        int got = 0;
        sigwait(&set, &got);
        _exit(got);
    });
    EXPECT_EQ(WEXITSTATUS(status), SIGUSR1);
}

TEST(Crashdump, Aborts)
{
    int status = ztest::run_in_child([] { zorvo_crashdump(); });
    // WTERMSIG means something only for a process that a signal ended, so this is checked first.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
}

} // namespace
