// Cost of one trace message next to the clock reads it must stay close to,
// stdio and spdlog, and the throughput of eight threads emitting at once.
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

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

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
    }

  private:
    std::map<std::string, double> ns_, rate_;
    std::set<std::string> seen_median_;
};

} // namespace

int main(int argc, char **argv)
{
    std::string trace = getenv("BENCH_TRACE") ? getenv("BENCH_TRACE") : scratch("trace.ztr");
    setenv("ZTRACE_FILE", trace.c_str(), 1);
    libzorvo_trace_init(); // set the recorder up before timing
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    unlink(trace.c_str());
    return 0;
}
