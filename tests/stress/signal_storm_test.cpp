// A storm of asynchronous signals of several numbers at a daemon while its
// loop works and its threads trace: the daemon stays up, every handler runs in
// its owner thread, queued signals are each handled once, and its trace
// decodes whole afterwards, with a message for every handler call.
#include "../signal/signal_support.h"
#include "../trace/recorder_fixture.h"
#include "sleep.h"
#include "stress_scale.h"
#include "storm_counts.h"


#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSenders = 3;
// Queued signals outstanding per number: the user's queue is shared with
// every other process of the user, watchdog timers among them.
constexpr uint32_t kWindow = 32;
// Queued signals per number in all, so that the trace holds every message
// (and the slower builds decode it in a few seconds).
constexpr uint32_t kMostQueued = zstress::scaled(20000, 5000);

int queued(int k)
{
    return SIGRTMIN + 1 + k;
}
constexpr int kCoalescing[] = {SIGHUP, SIGINT, SIGTERM, SIGALRM};
constexpr int kIgnored[] = {SIGUSR1, SIGUSR2, SIGPIPE};

using ztest::sleep_us;

class SignalStorm : public ztest::RecorderTest {
protected:
    void SetUp() override
    {
        RecorderTest::SetUp();
        std::string path = dir_ + "/counts";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 4096), 0);
        void *p = mmap(nullptr, sizeof(StormCounts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(p, MAP_FAILED);
        counts_ = static_cast<StormCounts *>(p);
        counts_path_ = path;
    }
    void TearDown() override
    {
        if (input_ >= 0)
            close(input_);
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (counts_)
            munmap(counts_, sizeof(StormCounts));
        RecorderTest::TearDown();
    }

    void start_daemon()
    {
        std::vector<std::string> argv = ztest::tool_argv(STORM_DAEMON, {counts_path_});
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        std::string out = dir_ + "/out", err = dir_ + "/err", bt = backtrace_file();
        std::string trace = file_;
        pid_ = fork();
        if (pid_ == 0) {
            setenv("ZTRACE_FILE", trace.c_str(), 1);
            setenv("ZTRACE_SIZE", "16", 1);
            setenv("PROC_SCOREBOARD_BKTRACE_FILE", bt.c_str(), 1);
            dup2(in[0], 0);
            dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 1);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 2);
            ztest::exec_argv(argv);
        }
        ASSERT_GT(pid_, 0);
        close(in[0]);
        input_ = in[1];
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
        while (storm_load(counts_->ready) == 0 && Clock::now() < deadline && !ended())
            sleep_us(1000);
        ASSERT_EQ(storm_load(counts_->ready), 1u) << "the daemon did not get ready: status " << status_ << "\n"
                                                   << ztest::file_text(dir_ + "/err");
    }

    bool ended()
    {
        if (status_ < 0 && waitpid(pid_, &status_, WNOHANG) != pid_)
            status_ = -1;
        return status_ >= 0;
    }

    // Several threads send every number for `span`: queued ones within the
    // window, the others freely, SIGURG now and then.
    void storm(std::chrono::milliseconds span)
    {
        Clock::time_point until = Clock::now() + span;
        std::vector<std::thread> senders;
        for (int k = 0; k < kSenders; ++k) {
            senders.emplace_back([this, k, until] {
                for (unsigned round = 0; Clock::now() < until;) {
                    for (int q = 0; q < 3; ++q) {
                        int s = queued(q);
                        for (int burst = 0; burst < 8; ++burst) {
                            uint32_t sent = sent_[s].load();
                            if (sent >= kMostQueued || sent - storm_load(counts_->handled[s]) >= kWindow)
                                break;
                            // A full queue refuses the signal: it is not counted.
                            if (kill(pid_, s) == 0)
                                sent_[s].fetch_add(1);
                            else
                                EXPECT_EQ(errno, EAGAIN);
                        }
                    }
                    for (int s : kCoalescing) {
                        if (kill(pid_, s) == 0)
                            sent_[s].fetch_add(1);
                    }
                    for (int s : kIgnored)
                        kill(pid_, s);
                    // A backtrace file per SIGURG: one now and then, never two at once.
                    if (k == 0 && ++round % 16 == 0 && storm_load(counts_->handled[SIGURG]) == sent_[SIGURG].load() &&
                        kill(pid_, SIGURG) == 0)
                        sent_[SIGURG].fetch_add(1);
                    sleep_us(300);
                }
            });
        }
        for (std::thread &t : senders)
            t.join();
    }

    // Lets the daemon end and reaps it; -1 when it did not end in time.
    int finish()
    {
        close(input_);
        input_ = -1;
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
        while (!ended() && Clock::now() < deadline)
            sleep_us(5000);
        return status_;
    }

    std::string backtrace_file() const { return dir_ + "/backtrace"; }

    std::string counts_path_;
    StormCounts *counts_ = nullptr;
    pid_t pid_ = -1;
    int status_ = -1;
    int input_ = -1;
    std::atomic<uint32_t> sent_[65] = {};
};

TEST_F(SignalStorm, DaemonStaysUpAndHandlesEverySignalInItsOwnerThread)
{
    start_daemon();
    ASSERT_FALSE(HasFatalFailure());
    uint32_t ticks_before = storm_load(counts_->ticks);
    storm(std::chrono::milliseconds(zstress::scaled(3000, 2000)));
    ASSERT_FALSE(ended()) << "the daemon ended during the storm: status " << status_ << "\n"
                          << ztest::file_text(dir_ + "/err");
    EXPECT_GT(storm_load(counts_->ticks), ticks_before) << "the loop worked on";

    int status = finish();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ztest::file_text(dir_ + "/err");
    EXPECT_EQ(ztest::without_tool_lines(ztest::file_text(dir_ + "/err")), "");

    // What the daemon says it handled.
    std::map<int, uint32_t> handled;
    uint32_t foreign = ~0u;
    for (const std::string &line : ztest::lines_of(ztest::file_text(dir_ + "/out"))) {
        int s = 0;
        uint32_t n = 0;
        if (sscanf(line.c_str(), "foreign %u", &n) == 1)
            foreign = n;
        else if (sscanf(line.c_str(), "%d %u", &s, &n) == 2)
            handled[s] = n;
        else
            ADD_FAILURE() << line;
    }
    EXPECT_EQ(foreign, 0u);
    std::map<int, uint32_t> expected;
    for (int q = 0; q < 3; ++q) {
        int s = queued(q);
        EXPECT_GT(sent_[s].load(), 0u) << s;
        expected[s] = sent_[s].load(); // each queued signal once
    }
    expected[SIGURG] = sent_[SIGURG].load();
    EXPECT_GT(expected[SIGURG], 0u);
    for (int s : kCoalescing) {
        // Arrivals of a pending signal merge: at least one, at most as many as sent.
        EXPECT_GE(handled[s], 1u) << s;
        EXPECT_LE(handled[s], sent_[s].load()) << s;
        expected[s] = handled[s];
    }
    EXPECT_EQ(handled, expected);
    uint32_t queued_total = 0, coalescing_sent = 0, coalescing_handled = 0;
    for (int q = 0; q < 3; ++q)
        queued_total += handled[queued(q)];
    for (int s : kCoalescing) {
        coalescing_sent += sent_[s].load();
        coalescing_handled += handled[s];
    }
    std::printf("queued signals handled: %u; others sent %u, handled %u; backtraces %u\n", queued_total,
                coalescing_sent, coalescing_handled, handled[SIGURG]);
    EXPECT_EQ(ztest::file_text(backtrace_file()).rfind("Process PID: " + std::to_string(pid_) + "\n", 0), 0u);

    // The trace: nothing lost or damaged, every handler call recorded in the
    // owner thread in order, the loop's ticks and the workers' messages
    // without a gap.
    ztest::ToolResult r = decode({"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::map<int, uint32_t> arrivals;
    std::map<uint32_t, uint32_t> worker_next;
    uint32_t ticks = 0;
    bool done = false;
    for (const std::string &line : ztest::lines_of(r.out)) {
        std::string text = ztest::json_string(line, "text");
        uint32_t a = 0, b = 0;
        if (sscanf(text.c_str(), "signal %u arrival %u", &a, &b) == 2) {
            EXPECT_EQ(ztest::json_number(line, "tid"), pid_) << text;
            EXPECT_EQ(b, ++arrivals[static_cast<int>(a)]) << text;
        } else if (sscanf(text.c_str(), "tick %u", &a) == 1) {
            EXPECT_EQ(a, ++ticks) << text;
        } else if (sscanf(text.c_str(), "worker %u message %u", &a, &b) == 2) {
            EXPECT_EQ(b, worker_next[a]++) << text;
        } else if (text.starts_with("done after ")) {
            done = true;
        }
    }
    EXPECT_EQ(arrivals, handled);
    EXPECT_EQ(ticks, storm_load(counts_->ticks));
    EXPECT_EQ(worker_next.size(), 2u);
    EXPECT_TRUE(done);
}

} // namespace
