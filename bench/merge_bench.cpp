// One timeline of many processes: ztrace-decode merging 100 traces of 100,000
// messages each, next to `sort -m` of the same traces' text forms (each
// already in time order), in messages per second.
//
// The traces are recorded once, by 100 child processes, in a scratch directory.
#include "ztrace_merge.h"

#include "decoder.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kTraces = 100;
constexpr uint32_t kMessages = 100000;

fs::path g_dir;

// Discards what it is given, as a terminal that keeps up would.
class NullBuf : public std::streambuf {
  protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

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

// The text form of each trace, for sort -m.
void write_text_forms()
{
    for (const auto &e : fs::directory_iterator(g_dir)) {
        if (e.path().extension() != ".ztr")
            continue;
        std::ofstream out(e.path().string() + ".txt");
        std::ostringstream err;
        std::vector<std::string> args{e.path().string()};
        ztrace::decode::run(args, out, err);
    }
}

void ztrace_decode_merge(benchmark::State &state)
{
    NullBuf null;
    std::ostream out(&null);
    std::vector<std::string> args{g_dir.string()};
    for (auto _ : state) {
        std::ostringstream err;
        if (ztrace::decode::run(args, out, err) != 0)
            state.SkipWithError(err.str().c_str());
    }
    state.SetItemsProcessed(state.iterations() * int64_t{kTraces} * kMessages);
}
BENCHMARK(ztrace_decode_merge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void sort_merge_text(benchmark::State &state)
{
    std::string command = "LC_ALL=C sort -m --batch-size=" + std::to_string(kTraces) + " " + g_dir.string() +
                          "/*.ztr.txt > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("sort -m failed");
    }
    state.SetItemsProcessed(state.iterations() * int64_t{kTraces} * kMessages);
}
BENCHMARK(sort_merge_text)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    char pattern[] = "/tmp/zorvo-merge-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    g_dir = pattern;
    setenv("ZTRACE_SIZE", "8", 1);
    record_traces();
    write_text_forms();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_dir);
    return 0;
}
