// A process killed with SIGKILL while eight threads emit: its trace decodes
// without error, and every message that was complete is there, intact, except
// those the decoder counts as lost. Runs end at different moments, mostly
// after the file's chunks were reused.
#include "../trace/recorder_fixture.h"
#include "stress_scale.h"
#include "ztrace_stress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kThreads = 8;

// Text of message `n` of thread `t`: its length varies with n, so that records
// of many sizes share the chunks, and its letters name the thread.
std::string payload(unsigned t, unsigned n)
{
    return std::string(n % 61, static_cast<char>('a' + t)) + "|" + std::to_string(n * 7 + t);
}

struct Shared {
    std::atomic<unsigned> emitted[kThreads]; // messages of each thread completed
};

[[noreturn]] void emit_until_killed(const std::string &file, Shared *shared)
{
    setenv("ZTRACE_FILE", file.c_str(), 1);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, shared] {
            for (unsigned n = 0;; ++n) {
                zt_stress_SEQ(t, n, payload(t, n).c_str());
                shared->emitted[t].store(n + 1, std::memory_order_release);
            }
        });
    }
    for (;;)
        pause();
}

class KilledWhileEmitting : public ztest::RecorderTest {};

TEST_F(KilledWhileEmitting, TraceDecodesWithEveryCompleteMessage)
{
    auto *shared = static_cast<Shared *>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    const int runs = zstress::scaled(12, 4);
    int reused = 0, unfinished = 0;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        for (auto &e : shared->emitted)
            e.store(0);
        // A file of its own per run: the kernel lets go of a killed process's
        // lock on a file it mapped only some time after the process was
        // reaped, and until then the next process would record beside it.
        file_ = dir_ + "/run-" + std::to_string(run) + ".ztr";
        // The 1 MiB file holds some 20000 of these messages: runs are killed
        // after a few hundred of them, or after several rounds of the file.
        const unsigned kill_after = run % 2 == 0 ? 500u * (run + 1) : 20000u * (run + 1);
        pid_t child = fork();
        if (child == 0)
            emit_until_killed(file_, shared);
        // Every thread emitting, and the run's count of messages reached.
        auto due = [shared, kill_after] {
            unsigned sum = 0;
            for (auto &e : shared->emitted) {
                unsigned n = e.load(std::memory_order_acquire);
                if (n == 0)
                    return false;
                sum += n;
            }
            return sum >= kill_after;
        };
        while (!due())
            sched_yield();
        timespec pause_ts{0, (37 * run % 200) * 1000L};
        nanosleep(&pause_ts, nullptr);
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        ztest::ToolResult r = decode();
        ASSERT_EQ(r.status, 0) << r.err;
        // Standard error holds the loss counts and the records that an emit in
        // flight left unfinished, nothing else.
        for (const std::string &line : ztest::lines_of(r.err)) {
            bool counts = line.find(" messages dropped, ") != std::string::npos;
            bool in_flight = line.find("an emit that did not finish") != std::string::npos &&
                             line.find("1 message lost") != std::string::npos;
            EXPECT_TRUE(counts || in_flight) << line;
        }
        ztest::Losses losses = ztest::losses_of(r.err);
        EXPECT_LE(losses.unreadable, kThreads) << r.err; // at most one in flight per thread

        std::vector<std::vector<unsigned>> seen(kThreads);
        for (const std::string &line : ztest::lines_of(r.out)) {
            size_t at = line.find(" L6 ");
            ASSERT_NE(at, std::string::npos) << line;
            std::string text = line.substr(at + 4);
            unsigned t = 0, n = 0;
            char rest[128] = {};
            ASSERT_EQ(sscanf(text.c_str(), "thread %u message %u %127[^\n]", &t, &n, rest) >= 2, true) << text;
            ASSERT_LT(t, kThreads) << text;
            ASSERT_EQ(rest, payload(t, n)) << text;
            seen[t].push_back(n);
        }
        // Each thread's messages in order, none past the one it was writing.
        // Of those it completed, the ones missing are counted as lost, and
        // the counts hold nothing more than them and one emit in flight per
        // thread. (A thread killed just after it moved to a new chunk may
        // have every completed message in chunks reused meanwhile.)
        unsigned long long missing = 0;
        for (unsigned t = 0; t < kThreads; ++t) {
            const std::vector<unsigned> &v = seen[t];
            unsigned done = shared->emitted[t].load();
            for (size_t i = 1; i < v.size(); ++i)
                ASSERT_LT(v[i - 1], v[i]) << "thread " << t << " at " << i;
            size_t completed = v.size();
            if (!v.empty()) {
                EXPECT_LE(v.back(), done) << "thread " << t;
                completed -= v.back() == done; // finished, not yet counted
            }
            missing += done - completed;
        }
        unsigned long long lost = losses.dropped + losses.overwritten + losses.unreadable;
        EXPECT_LE(missing, lost) << r.err;
        EXPECT_LE(lost, missing + kThreads) << r.err;
        reused += losses.overwritten > 0;
        unfinished += static_cast<int>(losses.unreadable);
    }
    std::printf("runs past the reuse of chunks: %d of %d; emits in flight reported lost: %d\n", reused, runs,
                unfinished);
    munmap(shared, sizeof(Shared));
    EXPECT_GT(reused, 0) << "no run reached the reuse of chunks";
}

} // namespace
