// The main of the benchmarks that record no trace of their own on purpose:
// their trace is kept only when ZTRACE_FILE or ZTRACE_DIR asks for it.
#include <benchmark/benchmark.h>

#include "transient_trace.h"

int main(int argc, char **argv)
{
    zorvo::tools::keep_trace_only_when_asked();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
