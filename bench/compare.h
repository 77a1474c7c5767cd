// Runs a subject and its baseline in alternating batches of the same work,
// so that both see the same machine; the benchmark's (manual) time is the
// subject's. Counters: ns_per_call and baseline_ns per call, and ratio, the
// subject's time over the baseline's (averaged over threads when a
// benchmark runs on several).
#ifndef ZORVO_BENCH_COMPARE_H
#define ZORVO_BENCH_COMPARE_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace zbench {

template <class Subject, class Baseline>
void compare(benchmark::State &state, int batch, Subject subject, Baseline baseline)
{
    using Clock = std::chrono::steady_clock;
    double subject_ns = 0, baseline_ns = 0;
    int64_t calls = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i)
            subject();
        auto t1 = Clock::now();
        for (int i = 0; i < batch; ++i)
            baseline();
        auto t2 = Clock::now();
        double s = std::chrono::duration<double, std::nano>(t1 - t0).count();
        subject_ns += s;
        baseline_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
        calls += batch;
        state.SetIterationTime(s * 1e-9);
    }
    constexpr auto kAvg = benchmark::Counter::kAvgThreads;
    state.counters["ns_per_call"] = benchmark::Counter(subject_ns / double(calls), kAvg);
    state.counters["baseline_ns"] = benchmark::Counter(baseline_ns / double(calls), kAvg);
    state.counters["ratio"] = benchmark::Counter(subject_ns / baseline_ns, kAvg);
    state.SetItemsProcessed(calls);
}

} // namespace zbench

#endif
