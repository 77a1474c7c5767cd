// The event library: descriptors, timers, running and stopping loops, the
// dispatch context, and CPU-hog accounting with its trace report.
#include <zorvo/evloop.h>

#include "descriptors_free.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ztest::DescriptorsFree;

struct Ctx {
    void *ctx = evloop_create();
    ~Ctx() { evloop_destroy(ctx); }
    operator void *() const { return ctx; }
};

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fd, O_NONBLOCK | O_CLOEXEC), 0); }
    ~Pipe()
    {
        close(fd[0]);
        close(fd[1]);
    }
    void put(const char *s = "x") const { ASSERT_EQ(write(fd[1], s, 1), 1); }
    void take() const
    {
        char c;
        ASSERT_EQ(read(fd[0], &c, 1), 1);
    }
};

// What a descriptor callback saw.
struct FdCall {
    void *ctx;
    void *arg;
    int fd;
    int events;
};
std::vector<FdCall> g_fd_calls;

void record_fd(void *ctx, void *arg, int fd, int events)
{
    g_fd_calls.push_back({ctx, arg, fd, events});
}

// A callback that runs a test's code.
using Body = std::function<void(void *ctx, int fd)>;
void run_body(void *ctx, void *arg, int fd, int)
{
    (*static_cast<Body *>(arg))(ctx, fd);
}

TEST(EvloopFd, CallbackGetsContextArgumentDescriptorAndEvents)
{
    Ctx c;
    Pipe p;
    g_fd_calls.clear();
    int tag = 0;
    ASSERT_EQ(evloop_select_fd(c, p.fd[0], EVLOOP_READ, record_fd, &tag, nullptr, nullptr), 0);
    EXPECT_EQ(evloop_run_once(c, 0), 0) << "nothing is ready";
    p.put();
    EXPECT_EQ(evloop_run_once(c, -1), 1);
    ASSERT_EQ(g_fd_calls.size(), 1u);
    EXPECT_EQ(g_fd_calls[0].ctx, c.ctx);
    EXPECT_EQ(g_fd_calls[0].arg, &tag);
    EXPECT_EQ(g_fd_calls[0].fd, p.fd[0]);
    EXPECT_EQ(g_fd_calls[0].events, EVLOOP_READ);
    // Level triggered: unread data makes the next pass call again.
    EXPECT_EQ(evloop_run_once(c, 0), 1);
    p.take();
    EXPECT_EQ(evloop_run_once(c, 0), 0);
    EXPECT_EQ(g_fd_calls.size(), 2u);
}

TEST(EvloopFd, WritableAndBoth)
{
    Ctx c;
    Pipe p;
    g_fd_calls.clear();
    // An empty pipe's write end is writable; asked for both, only that is ready.
    ASSERT_EQ(evloop_select_fd(c, p.fd[1], EVLOOP_READ | EVLOOP_WRITE, record_fd, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(evloop_run_once(c, -1), 1);
    ASSERT_EQ(g_fd_calls.size(), 1u);
    EXPECT_EQ(g_fd_calls[0].fd, p.fd[1]);
    EXPECT_EQ(g_fd_calls[0].events, EVLOOP_WRITE);
}

TEST(EvloopFd, RefusedSelections)
{
    Ctx c;
    Pipe p;
    char name[] = "/tmp/evloop-test-XXXXXX";
    int file = mkstemp(name);
    unlink(name);
    struct Case {
        void *ctx;
        int fd;
        int events;
        evloop_fd_cb cb;
        int rc;
    } cases[] = {
        {nullptr, p.fd[0], EVLOOP_READ, record_fd, -EINVAL},
        {c, p.fd[0], EVLOOP_READ, nullptr, -EINVAL},
        {c, -1, EVLOOP_READ, record_fd, -EINVAL},
        {c, p.fd[0], 0, record_fd, -EINVAL},
        {c, p.fd[0], EVLOOP_ERROR, record_fd, -EINVAL},
        {c, file, EVLOOP_READ, record_fd, -EPERM}, // the kernel cannot poll a regular file
        {c, p.fd[0], EVLOOP_READ, record_fd, 0},
        {c, p.fd[0], EVLOOP_WRITE, record_fd, -EEXIST},
    };
    for (const auto &k : cases)
        EXPECT_EQ(evloop_select_fd(k.ctx, k.fd, k.events, k.cb, nullptr, nullptr, nullptr), k.rc) << "fd " << k.fd;
    close(file);
    EXPECT_EQ(evloop_deselect_fd(c, 12345), -ENOENT);
}

TEST(EvloopFd, DeselectedInTheSamePassIsNotCalled)
{
    Ctx c;
    Pipe a, b;
    uint32_t ha = 0, hb = 0;
    int calls = 0;
    // Whichever runs first deselects the other; libuv's order is its own.
    Body first = [&](void *ctx, int fd) {
        if (++calls == 1) {
            EXPECT_EQ(evloop_deselect_fd(ctx, fd == a.fd[0] ? hb : ha), 0);
        }
    };
    ASSERT_EQ(evloop_select_fd(c, a.fd[0], EVLOOP_READ, run_body, &first, &ha, nullptr), 0);
    ASSERT_EQ(evloop_select_fd(c, b.fd[0], EVLOOP_READ, run_body, &first, &hb, nullptr), 0);
    EXPECT_NE(ha, hb);
    a.put();
    b.put();
    EXPECT_EQ(evloop_run_once(c, -1), 1);
    EXPECT_EQ(evloop_run_once(c, 0), 1) << "the surviving selection is still called";
    EXPECT_EQ(calls, 2);
}

struct TimerCall {
    uint32_t id, fired, interval_ms;
};
std::vector<TimerCall> g_timer_calls;

void record_timer(void *, void *, uint32_t id, uint32_t fired, uint32_t interval_ms, uint32_t)
{
    g_timer_calls.push_back({id, fired, interval_ms});
}

TEST(EvloopTimer, PeriodicAndOneShot)
{
    Ctx c;
    g_timer_calls.clear();
    uint32_t periodic = 0, once = 0;
    evloop_time_t now = evloop_now_time();
    ASSERT_EQ(evloop_set_timer(c, record_timer, nullptr, now, evloop_cons_time(0, 2500000), &periodic, nullptr), 0);
    // A time already past fires on the next pass.
    ASSERT_EQ(evloop_set_timer(c, record_timer, nullptr, evloop_cons_time(now.sec - 5, 0), evloop_cons_time(0, 0),
                               &once, nullptr),
              0);
    EXPECT_NE(periodic, 0u);
    EXPECT_NE(once, 0u);
    EXPECT_NE(periodic, once);
    while (g_timer_calls.size() < 4)
        ASSERT_GE(evloop_run_once(c, -1), 0);
    int once_calls = 0;
    uint32_t last_fired = 0;
    for (const auto &t : g_timer_calls) {
        if (t.id == once) {
            ++once_calls;
            EXPECT_EQ(t.interval_ms, 0u);
            EXPECT_EQ(t.fired, 1u);
        } else {
            EXPECT_EQ(t.id, periodic);
            EXPECT_EQ(t.interval_ms, 3u) << "intervals are whole milliseconds, rounded up";
            EXPECT_EQ(t.fired, last_fired + 1);
            last_fired = t.fired;
        }
    }
    EXPECT_EQ(once_calls, 1);
    EXPECT_EQ(evloop_cancel_timer(c, once), -ENOENT) << "a one-shot timer is gone once it fired";
    EXPECT_EQ(evloop_cancel_timer(c, periodic), 0);
    size_t seen = g_timer_calls.size();
    EXPECT_EQ(evloop_run_once(c, 20), 0);
    EXPECT_EQ(g_timer_calls.size(), seen);
}

TEST(EvloopTimer, RefusedTimers)
{
    Ctx c;
    evloop_time_t now = evloop_now_time();
    EXPECT_EQ(evloop_set_timer(nullptr, record_timer, nullptr, now, now, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(evloop_set_timer(c, nullptr, nullptr, now, now, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(evloop_set_timer(c, record_timer, nullptr, now, evloop_time_t{-1, 0}, nullptr, nullptr), -EINVAL);
}

TEST(EvloopTime, ConsNormalisesNanoseconds)
{
    struct Case {
        int64_t sec, nsec, want_sec;
        int32_t want_nsec;
    } cases[] = {
        {1, 0, 1, 0},
        {0, 999999999, 0, 999999999},
        {0, 1000000000, 1, 0},
        {2, 3500000000, 5, 500000000},
        {1, -1, 0, 999999999},
        {0, -1500000000, -2, 500000000},
    };
    for (const auto &k : cases) {
        evloop_time_t t = evloop_cons_time(k.sec, k.nsec);
        EXPECT_EQ(t.sec, k.want_sec) << k.sec << " " << k.nsec;
        EXPECT_EQ(t.nsec, k.want_nsec) << k.sec << " " << k.nsec;
    }
    evloop_time_t a = evloop_now_time();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    evloop_time_t b = evloop_now_time();
    EXPECT_LE(a.sec * 1000000000 + a.nsec, int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec) << "the monotonic clock";
    EXPECT_GE(b.sec * 1000000000 + b.nsec, int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec);
}

int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

// The exit status of a child that runs `body`, which ends it with _exit.
int in_child(const std::function<void()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

// A context made after refusals works: its loop runs and stops.
bool runs(void *c)
{
    evloop_stop(c);
    return evloop_run(c) == 0;
}

// A context that cannot get all its descriptors is refused with EMFILE, and
// gives back those it had: a process short of descriptors that retries must
// not run shorter with every try. (In a child: it lowers its descriptor limit.)
TEST(EvloopCreate, RefusedForWantOfDescriptorsLeavesNoneOpen)
{
    int status = in_child([] {
        // The library's process-wide set-up, done once, takes descriptors of
        // its own that stay; a first context has made it.
        void *first = evloop_create();
        if (!first)
            _exit(10);
        int refused = 0;
        // From no descriptor free to enough for a context.
        for (int free = 0; free < 16; ++free) {
            int before = open_descriptors();
            void *c = nullptr;
            int err = 0;
            {
                DescriptorsFree limit(free);
                errno = 0;
                c = evloop_create();
                err = errno;
            }
            if (c) {
                bool ok = runs(c);
                evloop_destroy(c);
                _exit(refused == 0 ? 11 : ok ? 0 : 13);
            }
            ++refused;
            if (err != EMFILE)
                _exit(40 + free);
            if (open_descriptors() != before)
                _exit(20 + free);
        }
        _exit(12);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no first context, 11: never refused, 12: never made, 13: the "
                                         "context made does not run, 20 + n: a refusal with n descriptors free "
                                         "left one open, 40 + n: a refusal with n free did not say EMFILE";
}

// The first context of a process, whose set-up also makes the library's
// process-wide descriptors, is refused with EMFILE when too few are free, as
// any other, instead of ending the process; once they are free it is made.
TEST(EvloopCreate, FirstContextOfAProcessRefusedForWantOfDescriptors)
{
    for (int free = 0; free <= 3; ++free) {
        int status = in_child([free] {
            {
                DescriptorsFree limit(free);
                errno = 0;
                void *c = evloop_create();
                if (c)
                    _exit(free < 3 ? 10 : 0); // three may be too few for the loop's own
                if (errno != EMFILE)
                    _exit(11);
            }
            void *c = evloop_create();
            _exit(c && runs(c) ? 0 : 12);
        });
        ASSERT_TRUE(WIFEXITED(status)) << free << " free: ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << free << " free; 10: made, 11: refused without EMFILE, "
                                                     "12: not made afterwards";
    }
}

TEST(EvloopRun, StopsFromAnotherThreadFromACallbackAndBeforehand)
{
    Ctx c;
    EXPECT_EQ(evloop_run(nullptr), -EINVAL);
    EXPECT_EQ(evloop_run_once(nullptr, 0), -EINVAL);

    // Nothing registered: the run waits for its stop all the same.
    std::atomic<bool> returned{false};
    std::thread t([&] {
        EXPECT_EQ(evloop_run(c), 0);
        returned = true;
    });
    evloop_stop(c);
    t.join();
    EXPECT_TRUE(returned);

    // A stop requested before the run ends it at once; each stop ends one run.
    evloop_stop(c);
    EXPECT_EQ(evloop_run(c), 0);

    Pipe p;
    Body stop_and_busy = [&](void *ctx, int) {
        p.take();
        EXPECT_EQ(evloop_run(ctx), -EBUSY);
        EXPECT_EQ(evloop_run_once(ctx, 0), -EBUSY);
        evloop_stop(ctx);
    };
    ASSERT_EQ(evloop_select_fd(c, p.fd[0], EVLOOP_READ, run_body, &stop_and_busy, nullptr, nullptr), 0);
    p.put();
    EXPECT_EQ(evloop_run(c), 0);
}

// The wait of a run_once is measured from the call, however long the loop sat
// unused before it: nothing becomes ready here, so each call returns 0 once its
// timeout has passed.
TEST(EvloopRun, RunOnceTimesOutAfterTheLoopSatUnused)
{
    Ctx c;
    Pipe p;
    ASSERT_EQ(evloop_select_fd(c, p.fd[0], EVLOOP_READ, record_fd, nullptr, nullptr, nullptr), 0);
    for (bool ran_before : {false, true}) {
        if (ran_before) {
            EXPECT_EQ(evloop_run_once(c, 0), 0);
        }
        usleep(30 * 1000); // longer than the timeout below
        auto once = std::async(std::launch::async, [&] { return evloop_run_once(c, 5); });
        if (once.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "evloop_run_once(ctx, 5) still waits" << (ran_before ? " after a pass" : "");
            evloop_stop(c); // releases it
        }
        EXPECT_EQ(once.get(), 0);
    }
}

TEST(EvloopRun, DispatchContextIsTheRunningCallbacksAndNests)
{
    Ctx outer, inner;
    Pipe po, pi;
    EXPECT_EQ(evloop_dispatch_ctx(), nullptr);
    std::vector<void *> seen;
    Body in = [&](void *, int) {
        pi.take();
        seen.push_back(evloop_dispatch_ctx());
    };
    Body out = [&](void *, int) {
        po.take();
        seen.push_back(evloop_dispatch_ctx());
        pi.put();
        EXPECT_EQ(evloop_run_once(inner, -1), 1);
        seen.push_back(evloop_dispatch_ctx());
    };
    ASSERT_EQ(evloop_select_fd(outer, po.fd[0], EVLOOP_READ, run_body, &out, nullptr, nullptr), 0);
    ASSERT_EQ(evloop_select_fd(inner, pi.fd[0], EVLOOP_READ, run_body, &in, nullptr, nullptr), 0);
    po.put();
    EXPECT_EQ(evloop_run_once(outer, -1), 1);
    EXPECT_EQ(seen, (std::vector<void *>{outer.ctx, inner.ctx, outer.ctx}));
    EXPECT_EQ(evloop_dispatch_ctx(), nullptr);
}

// --- CPU-hog accounting ---

// The watchdog's part: a signal handler on the dispatching thread charges a period.
constexpr uint32_t kPeriod = 10;
std::atomic<int> g_charge_rc{1};
void charge_handler(int)
{
    g_charge_rc = evloop_check_cpu_hog(evloop_dispatch_ctx(), kPeriod);
}

struct EvloopHog : ::testing::Test {
    Ctx c;
    Pipe p;
    void SetUp() override
    {
        signal(SIGVTALRM, charge_handler);
        ASSERT_EQ(evloop_init_cpuhog_buf(), 0);
    }
    // Runs `body` as the callback `cb` in one dispatch of the loop.
    void dispatch(evloop_fd_cb cb, Body body, const char *name = nullptr)
    {
        ASSERT_EQ(evloop_select_fd(c, p.fd[0], EVLOOP_READ, cb, &body, &handle, name), 0);
        p.put();
        ASSERT_EQ(evloop_run_once(c, -1), 1);
        p.take();
        ASSERT_EQ(evloop_deselect_fd(c, handle), 0);
    }
    // Charges `periods` periods, from a real signal, to the dispatch in progress.
    static void charge(int periods, int rc = 0)
    {
        for (int i = 0; i < periods; ++i) {
            g_charge_rc = 1;
            raise(SIGVTALRM);
            EXPECT_EQ(g_charge_rc, rc);
        }
    }
    uint32_t handle = 0;
};

// Distinct callbacks, each with its own address.
template <int N>
void hog(void *ctx, void *arg, int fd, int events)
{
    run_body(ctx, arg, fd, events);
}

std::vector<std::string> texts(const std::vector<ztest::TracedMessage> &ms)
{
    std::vector<std::string> out;
    for (const auto &m : ms) {
        EXPECT_EQ(m.module, "evloop");
        EXPECT_EQ(m.level, 5);
        out.push_back(m.text);
    }
    return out;
}

std::string addr(evloop_fd_cb fn)
{
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(fn)));
    return buf;
}

TEST_F(EvloopHog, ChargesTheDispatchedCallbackAndReportsHeaviestFirst)
{
    dispatch(hog<1>, [](void *, int) { charge(2); }, "light");
    dispatch(hog<2>, [](void *, int) { charge(5); }, "heavy");
    dispatch(hog<1>, [](void *, int) { charge(1); }, "light");
    EXPECT_EQ(evloop_check_cpu_hog(c, kPeriod), -ESRCH) << "outside any dispatch nothing is charged";

    ztest::TraceMark mark;
    evloop_display_cpuhog(c, nullptr, 0, 0, 0, 0);
    EXPECT_EQ(texts(mark.since()), (std::vector<std::string>{
                                       "CPU hog report: 80 ms charged to 2 callbacks since the last report",
                                       "CPU hog: heavy (" + addr(hog<2>) + ") 50 ms since the last report, 50 ms in all",
                                       "CPU hog: light (" + addr(hog<1>) + ") 30 ms since the last report, 30 ms in all",
                                   }));

    // A report starts a new period: nothing new, nothing reported.
    ztest::TraceMark quiet;
    evloop_display_cpuhog(c, nullptr, 0, 0, 0, 0);
    EXPECT_TRUE(quiet.since().empty());

    // The null context reports the calling thread's accounting; totals go on.
    dispatch(hog<1>, [](void *, int) { charge(1); });
    ztest::TraceMark again;
    evloop_display_cpuhog(nullptr, nullptr, 0, 0, 0, 0);
    EXPECT_EQ(texts(again.since()), (std::vector<std::string>{
                                        "CPU hog report: 10 ms charged to 1 callbacks since the last report",
                                        "CPU hog: light (" + addr(hog<1>) + ") 10 ms since the last report, 40 ms in all",
                                    }));
}

TEST_F(EvloopHog, ReportsFiveAndCountsCallbacksBeyondTheTable)
{
    // 33 callbacks, the Nth charged N periods; the table holds 32.
    [&]<int... N>(std::integer_sequence<int, N...>) {
        (dispatch(hog<N + 1>, [](void *, int) { charge(N + 1); }), ...);
    }(std::make_integer_sequence<int, 33>{});
    ztest::TraceMark mark;
    evloop_display_cpuhog(c, nullptr, 0, 0, 0, 0);
    auto t = texts(mark.since());
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t[0], "CPU hog report: 5610 ms charged to 33 callbacks since the last report");
    // The heaviest five of the 32 in the table, then the one beyond it; which
    // callback misses the table depends on the hash, so only the order is checked.
    uint32_t last = UINT32_MAX;
    for (int i = 1; i <= 5; ++i) {
        unsigned ms = 0;
        ASSERT_EQ(sscanf(t[i].c_str(), "CPU hog: (null) (%*[^)]) %u ms", &ms), 1) << t[i];
        EXPECT_LE(ms, last);
        EXPECT_GE(ms, 280u);
        last = ms;
    }
    EXPECT_EQ(t[6].rfind("CPU hog: callbacks beyond the accounting table ", 0), 0u) << t[6];
}

TEST_F(EvloopHog, BacktraceTimeExemptionsAndUnpreparedThreads)
{
    dispatch(hog<1>, [](void *ctx, int) {
        charge(1);
        EXPECT_EQ(evloop_inform_hog_backtrace(1), 0);
        EXPECT_EQ(evloop_inform_hog_backtrace(1), 1);
        charge(2, -EAGAIN);
        EXPECT_EQ(evloop_inform_hog_backtrace(0), 2);
        EXPECT_EQ(evloop_inform_hog_backtrace(0), 1);
        EXPECT_EQ(evloop_inform_hog_backtrace(0), 0) << "more ends than starts do not go below 0";
        charge(1);
        // Work with the watchdog switched off: the dispatch is not blamed.
        EXPECT_EQ(evloop_cpuhog_disable(ctx), 0);
        charge(1, -EAGAIN);
    });
    dispatch(hog<2>, [](void *, int) { charge(1); });
    EXPECT_EQ(evloop_cpuhog_disable(c), -ESRCH);
    EXPECT_EQ(evloop_cpuhog_disable(nullptr), -EINVAL);
    EXPECT_EQ(evloop_check_cpu_hog(nullptr, kPeriod), -EINVAL);

    ztest::TraceMark mark;
    evloop_display_cpuhog(c, nullptr, 0, 0, 0, 0);
    EXPECT_EQ(texts(mark.since()), (std::vector<std::string>{
                                       "CPU hog report: 10 ms charged to 1 callbacks since the last report",
                                       "CPU hog: (null) (" + addr(hog<2>) + ") 10 ms since the last report, 10 ms in all",
                                       "CPU hog: backtrace captures 20 ms since the last report, 20 ms in all",
                                   }));

    // A thread whose accounting was never prepared charges nothing and reports nothing.
    std::thread([] {
        Ctx other;
        Pipe q;
        Body body = [](void *, int) { charge(1, -ENODEV); };
        ASSERT_EQ(evloop_select_fd(other, q.fd[0], EVLOOP_READ, run_body, &body, nullptr, nullptr), 0);
        q.put();
        EXPECT_EQ(evloop_run_once(other, -1), 1);
        ztest::TraceMark none;
        evloop_display_cpuhog(nullptr, nullptr, 0, 0, 0, 0);
        EXPECT_TRUE(none.since().empty());
    }).join();
}

void aux(uint32_t, uint32_t) {}

TEST(EvloopAux, SetAndRemoved)
{
    EXPECT_EQ(evloop_aux_cpuhog_fn(), nullptr);
    evloop_set_aux_cpuhog_fn(aux);
    EXPECT_EQ(evloop_aux_cpuhog_fn(), &aux);
    evloop_set_aux_cpuhog_fn(nullptr);
    EXPECT_EQ(evloop_aux_cpuhog_fn(), nullptr);
}

} // namespace
