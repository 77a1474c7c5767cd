// Sixty-four threads, each with its own event loop and watchdog, all on two
// processors, restarting the watchdog after slices of work just under its
// limit: the watchdog judges each thread by the CPU time it used since its
// restart, not by how many signals the kernel has delivered (which bunch and
// lag under contention), so none of them expires; and the one thread that
// stops restarting is caught within a period of its limit, not another.
#include "../trace/recorder_fixture.h"
#include "../wdog/wdog_support.h"
#include "stress_scale.h"
#include "ztrace_stress.h"

#include <zorvo/evloop.h>
#include <zorvo/wdog.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kThreads = 64;
#ifdef ZORVO_TEST_EMULATOR
// qemu-arm keeps at most 32 POSIX timers per process: the other threads run
// the same loops without a watchdog, as load.
constexpr unsigned kArmed = 32;
#else
constexpr unsigned kArmed = kThreads;
#endif

// Periods of 20 ms of thread CPU time, expiry at 3 without a restart. Each
// timer call spins 50 ms and restarts: 10 ms under the limit, far more than a
// loop's own work between two restarts, and 10 ms over the 40 ms after which
// three deliveries can fall into one slice. Slices are CPU time, so the test
// asks the same of a thread under an emulator or a sanitizer; periods of
// 20 ms leave room for a loaded virtual machine, whose threads' CPU clocks can
// advance by more than a tick at once.
const std::map<std::string, std::string> kSettings = {
    {"SW_WDOG_CPUHOG_TIMER", "20"}, {"SW_WDOG_CPUHOG_LIMIT", "3"}, {"ZTRACE_SIZE", "4"}};
constexpr uint64_t kSliceMs = 50;

// The calling process on two of the processors it may use (or the one it has),
// so that the threads compete as on a two-core board whatever the machine.
void on_two_processors()
{
    cpu_set_t allowed, two;
    WDOG_REQUIRE(sched_getaffinity(0, sizeof allowed, &allowed) == 0);
    CPU_ZERO(&two);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++kept;
        }
    }
    WDOG_REQUIRE(sched_setaffinity(0, sizeof two, &two) == 0);
}

using Clock = std::chrono::steady_clock;

struct Worker {
    unsigned index = 0;
    void *ctx = nullptr;
    Clock::time_point until;
    unsigned restarts = 0;
    unsigned stop_restarting_after = 0; // 0: never
    // An armed loop's first CPU-hog report is due a second after it is armed,
    // and the loop runs it in the first turn that starts after that: the turn
    // after a slice that ended past it. A loop ends only in a third such
    // slice, once that turn is over, so that a report has run however long
    // the machine left the thread unscheduled.
    Clock::time_point report_due = Clock::time_point::min();
    unsigned slices_past_report = 0;
};

void work(void *ctx, void *arg, uint32_t, uint32_t, uint32_t, uint32_t)
{
    auto *w = static_cast<Worker *>(arg);
    if (w->stop_restarting_after && w->restarts == w->stop_restarting_after) {
        zt_stress_STOPS_RESTARTING(w->index);
        ztest::spin_cpu_ms(10000); // the watchdog ends the process long before
        _exit(3);
    }
    ztest::spin_cpu_ms(kSliceMs);
    sw_wdog_restart();
    zt_stress_WORK(w->index, ++w->restarts);
    Clock::time_point now = Clock::now();
    w->slices_past_report += now >= w->report_due;
    if (now >= w->until && w->slices_past_report >= 3)
        evloop_stop(ctx);
}

// Runs the workers, each on a thread and loop of its own, all starting at
// once; returns when every loop has stopped. The threads wait for each other
// blocked, before they arm: a wait that spun would count against them.
void run_workers(std::vector<Worker> &workers)
{
    std::latch start(static_cast<std::ptrdiff_t>(workers.size()));
    std::vector<std::thread> threads;
    for (Worker &w : workers) {
        threads.emplace_back([&w, &start] {
            w.ctx = evloop_create();
            WDOG_REQUIRE(w.ctx != nullptr);
            // The loop's own timer names the callback in its CPU-hog reports.
            WDOG_REQUIRE(evloop_set_timer(w.ctx, work, &w, evloop_now_time(), evloop_cons_time(0, 1000000), nullptr,
                                          w.stop_restarting_after ? "hog" : "work") == 0);
            start.arrive_and_wait();
            if (w.index < kArmed) {
                WDOG_REQUIRE(sw_wdog_initialize(w.ctx) == 1);
                w.report_due = Clock::now() + std::chrono::seconds(1);
            }
            WDOG_REQUIRE(evloop_run(w.ctx) == 0);
        });
    }
    for (std::thread &t : threads)
        t.join();
}

class WatchdogStress : public ztest::RecorderTest {
protected:
    std::string err_file() const { return dir_ + "/stderr"; }
};

TEST_F(WatchdogStress, RestartingThreadsNeverExpire)
{
    const auto seconds = std::chrono::seconds(zstress::scaled(8, 6));
    int status = record(
        [&] {
            ztest::stderr_to(err_file());
            on_two_processors();
            std::vector<Worker> workers(kThreads);
            Clock::time_point until = Clock::now() + seconds;
            for (unsigned i = 0; i < kThreads; ++i)
                workers[i] = Worker{i, nullptr, until, 0, 0};
            run_workers(workers);
            for (const Worker &w : workers)
                WDOG_REQUIRE(w.restarts > 0);
        },
        kSettings);
    std::string err = ztest::file_text(err_file());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
    EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err;

    unsigned reports = 0;
    for (const ztest::Decoded &m : messages()) {
        EXPECT_FALSE(m.module == "sw_wdog" && m.index == 17) << m.text;
        // The loops' CPU-hog reports show that the periods were counted.
        reports += m.module == "evloop" && m.text.starts_with("CPU hog: work ");
    }
    EXPECT_GT(reports, 0u);
}

TEST_F(WatchdogStress, TheThreadThatStopsRestartingIsTheOneCaught)
{
    int status = record(
        [&] {
            ztest::stderr_to(err_file());
            on_two_processors();
            std::vector<Worker> workers(kThreads);
            Clock::time_point until = Clock::now() + std::chrono::seconds(60);
            for (unsigned i = 0; i < kThreads; ++i)
                workers[i] = Worker{i, nullptr, until, 0, i == kArmed / 2 ? 2u : 0u};
            run_workers(workers);
        },
        kSettings);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status << "\n"
                                                                      << ztest::file_text(err_file());

    std::vector<ztest::Decoded> all = messages();
    long long culprit = -1;
    std::vector<const ztest::Decoded *> expired;
    for (const ztest::Decoded &m : all) {
        if (m.text == "thread " + std::to_string(kArmed / 2) + " stops restarting")
            culprit = m.tid;
        if (m.module == "sw_wdog" && m.index == 17)
            expired.push_back(&m);
    }
    std::string ends;
    for (const ztest::Decoded *m : expired)
        ends += m->text + " (thread " + std::to_string(m->tid) + ")\n";
    ASSERT_NE(culprit, -1) << ends;
    ASSERT_EQ(expired.size(), 1u) << ends;
    EXPECT_EQ(expired[0]->tid, culprit) << expired[0]->text;
    // Caught within a period of its limit: 60 to 80 ms of CPU since its restart.
    EXPECT_TRUE(expired[0]->text.ends_with(ztest::expiry_count(3))) << expired[0]->text;
    // The expiry's CPU-hog report is that of the culprit's loop.
    bool named = false;
    for (const ztest::Decoded &m : all) {
        if (m.tid == culprit && m.module == "evloop")
            named |= m.text.starts_with("CPU hog: hog ");
    }
    EXPECT_TRUE(named);
}

} // namespace
