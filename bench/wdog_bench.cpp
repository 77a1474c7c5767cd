// The watchdog's two hot paths: sw_wdog_restart, called on every pass of every
// event loop, against the bare clock readings it makes (the time of day and the
// thread's CPU time, which is a system call); and the
// signal handler's normal path (count, compare, charge the dispatch), called
// directly and through a real signal.
//   build/default/bench/wdog_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <zorvo/evloop.h>
#include <zorvo/wdog.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// Periods of 5 s of CPU: the timer itself hardly ever fires while measuring.
void *armed_loop()
{
    static void *ctx = [] {
        setenv("SW_WDOG_CPUHOG_TIMER", "5000", 1);
        setenv("SW_WDOG_CPUHOG_LIMIT", "400", 1);
        void *c = evloop_create();
        sw_wdog_initialize(c);
        return c;
    }();
    return ctx;
}

void BM_ClockGettimeMonotonic(benchmark::State &state)
{
    struct timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}

void BM_ClockGettimeThreadCpu(benchmark::State &state)
{
    struct timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        benchmark::DoNotOptimize(ts);
    }
}

void BM_WdogRestart(benchmark::State &state)
{
    armed_loop();
    for (auto _ : state)
        sw_wdog_restart();
}

// The handler as the kernel calls it, inside a dispatch of the loop, so that
// each period is charged to the callback. A restart every 256 calls keeps the
// count below the limit.
benchmark::State *g_state = nullptr;

void run_handler_loop(void *, void *, uint32_t, uint32_t, uint32_t, uint32_t)
{
    siginfo_t info = {};
    info.si_signo = SIGVTALRM;
    info.si_code = SI_TIMER;
    unsigned n = 0;
    sw_wdog_restart();
    for (auto _ : *g_state) {
        sw_wdog_signal_handler(SIGVTALRM, &info, nullptr);
        if ((++n & 255) == 0)
            sw_wdog_restart();
    }
    g_state = nullptr;
}

void BM_HandlerNormalPath(benchmark::State &state)
{
    void *ctx = armed_loop();
    g_state = &state;
    evloop_set_timer(ctx, run_handler_loop, nullptr, evloop_now_time(), evloop_cons_time(0, 0), nullptr,
                     "handler loop");
    // The loop may run its one-second CPU-hog report first.
    while (g_state) {
        evloop_run_once(ctx, 100);
    }
    if (sw_wdog_running() != 1)
        state.SkipWithError("the watchdog is not running");
}

// The same path entered through the kernel: a signal sent to the thread itself.
void BM_SignalToHandler(benchmark::State &state)
{
    armed_loop();
    pid_t pid = getpid();
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    unsigned n = 0;
    sw_wdog_restart();
    for (auto _ : state) {
        syscall(SYS_tgkill, pid, tid, SIGVTALRM);
        if ((++n & 255) == 0)
            sw_wdog_restart();
    }
}

BENCHMARK(BM_ClockGettimeMonotonic);
BENCHMARK(BM_ClockGettimeThreadCpu);
BENCHMARK(BM_WdogRestart);
BENCHMARK(BM_HandlerNormalPath);
BENCHMARK(BM_SignalToHandler);

} // namespace

