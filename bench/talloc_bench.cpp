// The tracked allocator against malloc/free, in the same run: alternating
// batches of the same work, one thread and several at once (each thread
// compares its own batches; counter "ratio": tracked time over malloc's,
// baseline_ns: malloc's per call).
//   AllocFree    one block of 32 bytes made and released, over and over
//   AllocMany    64 blocks of 16 to 1024 bytes made, then released
#include <zorvo/talloc.h>

#include "compare.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using zbench::compare;

void AllocFree(benchmark::State &state)
{
    compare(
        state, 1024,
        [] {
            void *p = TRACKED_MALLOC(TRACKED_TYPE_BYTE, TRACKED_OWNER_ZORVO, 32);
            benchmark::DoNotOptimize(p);
            tracked_free(p);
        },
        [] {
            void *p = malloc(32);
            benchmark::DoNotOptimize(p);
            free(p);
        });
}
BENCHMARK(AllocFree)->UseManualTime()->ThreadRange(1, 8);

constexpr int kMany = 64;

size_t size_of(int i)
{
    return 16u + size_t(i) * 1008u / kMany;
}

void AllocMany(benchmark::State &state)
{
    void *blocks[kMany];
    compare(
        state, 16,
        [&blocks] {
            for (int i = 0; i < kMany; ++i)
                blocks[i] = TRACKED_MALLOC(TRACKED_TYPE_BYTE, TRACKED_OWNER_ZORVO, size_of(i));
            benchmark::DoNotOptimize(blocks);
            for (void *p : blocks)
                tracked_free(p);
        },
        [&blocks] {
            for (int i = 0; i < kMany; ++i)
                blocks[i] = malloc(size_of(i));
            benchmark::DoNotOptimize(blocks);
            for (void *p : blocks)
                free(p);
        });
}
BENCHMARK(AllocMany)->UseManualTime()->ThreadRange(1, 8);

} // namespace
