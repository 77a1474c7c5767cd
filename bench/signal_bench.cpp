// From kill() to the handler: through the signal table on the event loop,
// against a bare loop that reads a signal descriptor. The ratio of the two is
// the framework's cost:
//   build/default/bench/signal_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <zorvo/evloop.h>
#include <zorvo/signal.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

int g_handled = 0;
void on_signal(void *, void *, zsignal_entry *)
{
    ++g_handled;
}

// The framework: the descriptor is registered with the loop, which reads one
// record per readiness and dispatches it to the entry's handler.
void BM_Framework(benchmark::State &state)
{
    static void *ctx = [] {
        void *c = evloop_create();
        zorvo_signal_init(c, nullptr);
        zorvo_signal_install_handler(c, SIGRTMIN + 1, on_signal, nullptr);
        return c;
    }();
    pid_t self = getpid();
    for (auto _ : state) {
        kill(self, SIGRTMIN + 1);
        evloop_run_once(ctx, -1);
    }
    if (g_handled != static_cast<int>(state.iterations()))
        state.SkipWithError("a signal was not handled");
    g_handled = 0;
}

// The bare loop: a blocking read of a signal descriptor, then the same call.
void BM_BareSignalfd(benchmark::State &state)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN + 2);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int fd = signalfd(-1, &set, SFD_CLOEXEC);
    pid_t self = getpid();
    int handled = 0;
    for (auto _ : state) {
        kill(self, SIGRTMIN + 2);
        struct signalfd_siginfo record;
        if (read(fd, &record, sizeof record) == static_cast<ssize_t>(sizeof record))
            on_signal(nullptr, &handled, nullptr);
    }
    close(fd);
    g_handled = 0;
}

BENCHMARK(BM_Framework);
BENCHMARK(BM_BareSignalfd);

} // namespace

