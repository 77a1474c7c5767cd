// Cost of one trace message next to the clock reads it must stay close to,
// stdio and spdlog, the throughput of eight threads emitting at once, the
// first message of a process, which sets its trace file up, and how soon a
// level change by ztrace-level shows in the messages of a thread that keeps
// emitting, next to the same command that only lists the levels.
//
// Each logger writes the same message, "value <n>", to a file of its own; the
// trace file has the default size unless ZTRACE_SIZE says otherwise. Run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true to
// compare medians on a machine whose speed drifts; the ratios that matter are
// printed after the table.
#include "ztrace_bench.h"

#include <zorvo/trace.h>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

extern "C" char *program_invocation_short_name;
extern "C" char **environ;

namespace {

std::string scratch(const char *name)
{
    return "/tmp/zorvo-bench-" + std::to_string(getpid()) + "-" + name;
}

void clock_monotonic(benchmark::State &state)
{
    timespec ts{};
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(clock_monotonic);

#if defined(__x86_64__)
// The bare time stamp that an emit takes on x86-64.
void rdtsc(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(__rdtsc());
}
BENCHMARK(rdtsc);
#endif

void trace_emit(benchmark::State &state)
{
    uint32_t i = 0;
    for (auto _ : state)
        zt_bench_VALUE(i++);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(trace_emit)->Threads(1)->Threads(8)->UseRealTime();

void trace_emit_text(benchmark::State &state)
{
    uint32_t i = 0;
    for (auto _ : state)
        zt_bench_NAMED("fan0", i++);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(trace_emit_text);

// The first emit of a fresh process, which sets its trace file up: each
// iteration starts this program afresh (kFirstEmitChild), which times its
// first message into a file of its own in RAM (/dev/shm where there is one),
// as the board keeps its traces. Reported as the median of the processes.
constexpr char kFirstEmitChild[] = "--first-emit-child";

int first_emit_child()
{
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    zt_bench_VALUE(1);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double took = static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e9 + static_cast<double>(t1.tv_nsec - t0.tv_nsec);
    return write(STDOUT_FILENO, &took, sizeof took) == sizeof took ? 0 : 1;
}

void first_emit(benchmark::State &state)
{
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string file = std::string(dir) + "/zorvo-bench-first-" + std::to_string(getpid()) + ".ztr";
    // Started by its path, as a daemon is.
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    self[len > 0 ? len : 0] = '\0';
    std::vector<double> ns;
    for (auto _ : state) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        pid_t pid = fork();
        if (pid == 0) {
            dup2(pipe_fds[1], STDOUT_FILENO);
            setenv("ZTRACE_FILE", file.c_str(), 1);
            // Without room for catalogue copies: the first emit less the copy.
            if (state.range(0) == 0)
                setenv("ZTRACE_CATALOGUE_KIB", "0", 1);
            execl(self, "trace_bench", kFirstEmitChild, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(pipe_fds[1]);
        double took = 0;
        bool got = read(pipe_fds[0], &took, sizeof took) == sizeof took;
        waitpid(pid, nullptr, 0);
        close(pipe_fds[0]);
        unlink(file.c_str());
        if (!got) {
            state.SkipWithError("the child did not report");
            break;
        }
        state.SetIterationTime(took / 1e9);
        ns.push_back(took);
    }
    if (!ns.empty()) {
        std::sort(ns.begin(), ns.end());
        state.counters["median_us"] = ns[ns.size() / 2] / 1000;
    }
}
// Arg 1: as a process records (its catalogues copied into the file); 0: the
// same without the copy, its baseline.
BENCHMARK(first_emit)->Arg(1)->Arg(0)->Iterations(20)->UseManualTime();

void stdio_fprintf(benchmark::State &state)
{
    std::string path = scratch("fprintf.log");
    FILE *f = fopen(path.c_str(), "w");
    uint32_t i = 0;
    for (auto _ : state)
        fprintf(f, "value %u\n", i++);
    fclose(f);
    unlink(path.c_str());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(stdio_fprintf);

void spdlog_file(benchmark::State &state)
{
    std::string path = scratch("spdlog.log");
    auto logger = spdlog::basic_logger_st("bench", path, true);
    uint32_t i = 0;
    for (auto _ : state)
        logger->info("value {}", i++);
    logger->flush();
    spdlog::drop("bench");
    unlink(path.c_str());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(spdlog_file);

std::string g_trace;

// Runs ztrace-level with `args` on the bench's trace and waits for it.
void level_tool(std::vector<std::string> args)
{
    args.insert(args.begin(), {ZTRACE_LEVEL_TOOL, g_trace});
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ) == 0)
        waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&quiet);
}

// The command alone: ztrace-level listing the levels.
void level_tool_list(benchmark::State &state)
{
    for (auto _ : state)
        level_tool({});
}
BENCHMARK(level_tool_list)->UseRealTime()->Unit(benchmark::kMicrosecond);

// From the start of "ztrace-level FILE trace_bench detail" to the first
// detail message that a thread emitting a message every microsecond records.
void level_change_to_message(benchmark::State &state)
{
    std::atomic<bool> stop{false};
    std::atomic<int64_t> seen_ns{0};
    auto now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    zt_bench_VALUE(0u); // registers the module before the first change
    std::thread emitter([&] {
        for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            zt_bench_VALUE(i);
            zt_bench_DETAIL(i);
            // The last recorded message is the detail only when it was recorded.
            if ((ztrace_last_level() & 0xff) == 7 && seen_ns.load(std::memory_order_relaxed) == 0)
                seen_ns.store(now_ns());
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
    });
    const std::string module = program_invocation_short_name;
    for (auto _ : state) {
        state.PauseTiming();
        level_tool({module, "info"});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seen_ns.store(0);
        state.ResumeTiming();
        int64_t start = now_ns();
        level_tool({module, "detail"});
        while (seen_ns.load() == 0)
            std::this_thread::yield();
        state.SetIterationTime(static_cast<double>(seen_ns.load() - start) / 1e9);
    }
    stop = true;
    emitter.join();
    level_tool({module, "info"});
}
BENCHMARK(level_change_to_message)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The console table, then the ratios of the run side by side.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // The median of repetitions where there are any, else the run itself.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
                continue;
            std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Iteration && seen_median_.count(name))
                continue;
            if (r.run_type == Run::RT_Aggregate)
                seen_median_.insert(name);
            ns_[name] = r.GetAdjustedRealTime(); // nanoseconds: the default unit
            if (auto m = r.counters.find("median_us"); m != r.counters.end())
                median_us_[name] = m->second.value;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end())
                rate_[name] = it->second.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        double emit = ns_["trace_emit/real_time/threads:1"];
        auto ratio = [](const char *what, double a, double b, const char *bound) {
            if (a > 0 && b > 0)
                std::printf("%-36s %6.2f   (%s)\n", what, a / b, bound);
        };
        std::printf("\nratios:\n");
        ratio("emit / rdtsc", emit, ns_["rdtsc"], "at most 1.2");
        ratio("emit / clock_gettime(MONOTONIC)", emit, ns_["clock_monotonic"], "");
        ratio("fprintf to a file / emit", ns_["stdio_fprintf"], emit, "at least 10");
        ratio("spdlog to a file / emit", ns_["spdlog_file"], emit, "");
        ratio("8 threads / 1 thread, messages/s", rate_["trace_emit/real_time/threads:8"],
              rate_["trace_emit/real_time/threads:1"], "at least 7");
        for (auto &[name, us] : median_us_)
            if (name.rfind("first_emit", 0) == 0)
                std::printf("%-36s %6.1f   (%s)\n",
                            name.find("/0/") != std::string::npos ? "first emit without copies, median, us"
                                                                   : "first emit, median of 20 processes, us",
                            us, "at most 100");
        ratio("level change to message / command", ns_["level_change_to_message/manual_time"],
              ns_["level_tool_list/real_time"], "");
    }

  private:
    std::map<std::string, double> ns_, rate_, median_us_;
    std::set<std::string> seen_median_;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::string(argv[1]) == kFirstEmitChild)
        return first_emit_child();
    std::string trace = getenv("BENCH_TRACE") ? getenv("BENCH_TRACE") : scratch("trace.ztr");
    g_trace = trace;
    setenv("ZTRACE_FILE", trace.c_str(), 1);
    libzorvo_trace_init(); // set the recorder up before timing
    // Where the processor does not state its counter's rate, a process's
    // emits take the general path for its first second, writing the pairs the
    // decoder derives the rate from: the emits are timed after that.
    zt_bench_VALUE(0);
    usleep(1100000);
    zt_bench_VALUE(0);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    unlink(trace.c_str());
    return 0;
}
