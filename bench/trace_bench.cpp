// Cost of one trace message next to the clock read it must beat, stdio and spdlog.
//
// Each logger writes the same message, "value <n>", to a file of its own. Run
// with --benchmark_repetitions=N to compare medians.
#include "ztrace_bench.h"

#include <zorvo/trace.h>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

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

} // namespace

int main(int argc, char **argv)
{
    std::string trace = getenv("BENCH_TRACE") ? getenv("BENCH_TRACE") : scratch("trace.ztr");
    setenv("ZTRACE_FILE", trace.c_str(), 1);
    setenv("ZTRACE_SIZE", "64", 1);
    libzorvo_trace_init(); // set the recorder up before timing
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(trace.c_str());
    return 0;
}
