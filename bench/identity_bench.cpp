// Process identity on its fast paths, each against its baseline in the same
// run, reported as a ratio (counter "ratio": the call's time over the
// baseline's):
//   ProctagSelf       zorvo_proctag_self() once resolved, against a relaxed
//                     load of a std::atomic<uint32_t>
//   ProcnameToEnum    zorvo_procname_str_to_enum() of the executable of the
//                     running table's last defined record, against a plain
//                     strcmp walk over the same 293 records
#include "compare.h"

#include <benchmark/benchmark.h>

#include <zorvo/procutil.h>

#include <atomic>
#include <cstring>

namespace {

using zbench::compare;

void ProctagSelf(benchmark::State &state)
{
    zorvo_proctag_self();
    std::atomic<uint32_t> word{7};
    compare(
        state, 4096, [] { benchmark::DoNotOptimize(zorvo_proctag_self()); },
        [&word] {
            benchmark::DoNotOptimize(&word);
            benchmark::DoNotOptimize(word.load(std::memory_order_relaxed));
        });
}
BENCHMARK(ProctagSelf)->UseManualTime();

uint32_t strcmp_walk(const zproc_entry *t, const char *name)
{
    for (uint32_t i = 0; i < ZPROC_TABLE_SIZE; ++i) {
        if (strcmp(t[i].name_proc, name) == 0)
            return t[i].tag;
    }
    return ZPROC_NONE;
}

void ProcnameToEnum(benchmark::State &state)
{
    const zproc_entry *t = zorvo_get_proclist();
    uint32_t last = 0;
    while (last + 1 < ZPROC_TABLE_SIZE && t[last + 1].in_use)
        ++last;
    const char *name = t[last].name_proc;
    if (zorvo_procname_str_to_enum(name) != strcmp_walk(t, name)) {
        state.SkipWithError("the walks disagree");
        return;
    }
    compare(
        state, 64, [name] { benchmark::DoNotOptimize(zorvo_procname_str_to_enum(name)); },
        [t, name] {
            benchmark::DoNotOptimize(t);
            benchmark::DoNotOptimize(strcmp_walk(t, name));
        });
    state.SetLabel(name);
}
BENCHMARK(ProcnameToEnum)->UseManualTime();

} // namespace

