// One timeline of many processes: ztrace-decode merging 100 traces of 100,000
// messages each into text, next to `sort -m` of the same traces' text forms
// (each already in time order), both as whole processes writing to /dev/null:
// messages per second, and the peak resident memory of each (getrusage of the
// child, in MiB).
//
// The traces are recorded once, by 100 child processes, in a scratch directory.
#include "ztrace_merge.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kTraces = 100;
constexpr uint32_t kMessages = 100000;

fs::path g_dir;

void record_traces()
{
    // Eight recorders at a time, so that their time stamps interleave.
    for (int first = 0; first < kTraces; first += 8) {
        std::vector<pid_t> children;
        for (int i = first; i < std::min(first + 8, kTraces); ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                setenv("ZTRACE_FILE", (g_dir / ("p" + std::to_string(1000 + i) + ".ztr")).c_str(), 1);
                for (uint32_t m = 0; m < kMessages; ++m)
                    zt_merge_SAMPLE(static_cast<uint32_t>(i), m);
                _exit(0);
            }
            children.push_back(pid);
        }
        for (pid_t c : children)
            waitpid(c, nullptr, 0);
    }
}

// Runs `argv` with its output to `out` (a path); its peak resident memory in
// KiB, or -1 when it failed.
long run_child(const std::vector<std::string> &argv, const std::string &out)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0)
            _exit(127);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        setenv("LC_ALL", "C", 1);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return ru.ru_maxrss;
}

// The text form of each trace, for sort -m.
void write_text_forms()
{
    for (const auto &e : fs::directory_iterator(g_dir))
        if (e.path().extension() == ".ztr")
            run_child({ZTRACE_DECODE, e.path().string()}, e.path().string() + ".txt");
}

void measure(benchmark::State &state, const std::vector<std::string> &argv)
{
    long peak = 0;
    for (auto _ : state) {
        long kib = run_child(argv, "/dev/null");
        if (kib < 0) {
            state.SkipWithError((argv[0] + " failed").c_str());
            return;
        }
        peak = std::max(peak, kib);
    }
    state.SetItemsProcessed(state.iterations() * int64_t{kTraces} * kMessages);
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}

void ztrace_decode_merge(benchmark::State &state)
{
    measure(state, {ZTRACE_DECODE, g_dir.string()});
}
BENCHMARK(ztrace_decode_merge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void sort_merge_text(benchmark::State &state)
{
    std::vector<std::string> argv{"sort", "-m", "--batch-size=" + std::to_string(kTraces)};
    for (const auto &e : fs::directory_iterator(g_dir))
        if (e.path().extension() == ".txt")
            argv.push_back(e.path().string());
    measure(state, argv);
}
BENCHMARK(sort_merge_text)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

// MERGE_BENCH_KEEP=DIR records into DIR (made if missing) and leaves the
// traces there, for a profiler.
int main(int argc, char **argv)
{
    char pattern[] = "/tmp/zorvo-merge-bench-XXXXXX";
    const char *keep = getenv("MERGE_BENCH_KEEP");
    if (keep)
        fs::create_directories(keep);
    else if (!mkdtemp(pattern))
        return 1;
    g_dir = keep ? keep : pattern;
    setenv("ZTRACE_SIZE", "8", 1);
    record_traces();
    write_text_forms();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!keep)
        fs::remove_all(g_dir);
    return 0;
}
