// Cost of zorvo_process_options next to a bare getopt_long loop over the same
// options, on one command line of a program name and 20 arguments: options
// with and without arguments, short and long forms, operands. The loop that
// does the same work, GetoptStrdupLoop, also copies each option's value with
// strdup, as zorvo_process_options keeps a copy of each; ProcessOptionsVsStrdup
// runs both in alternating batches and reports the ratio of their times.
//
// Each iteration parses a fresh copy of the argument vector (getopt_long
// permutes it) from the start (optind = 0). zorvo_process_options keeps every
// argument's copy for the life of the process; the benchmark releases them,
// outside the timing, every few thousand iterations.
#include <zorvo/options.h>
#include <zorvo/talloc.h>

#include <benchmark/benchmark.h>

#include <getopt.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const zoption_entry kTable[] = {
    {'a', "alpha", "Alpha value", ZOPTION_REQUIRED, "value"},
    {'A', "alpha-list", "Alpha list", ZOPTION_NO_ARG, nullptr},
    {'b', "bravo", "Bravo flag", ZOPTION_NO_ARG, nullptr},
    {'c', nullptr, "Hidden", ZOPTION_HIDDEN, nullptr},
    {'D', nullptr, "Delay", ZOPTION_REQUIRED, "ms"},
    {'e', nullptr, "Echo", ZOPTION_NO_ARG, nullptr},
    {'f', "config", "Config file", ZOPTION_REQUIRED, "file"},
    {'l', "level", "Level", ZOPTION_REQUIRED, "n"},
    {'n', "count", "Count", ZOPTION_REQUIRED, "n"},
    {'q', "quiet", "Quiet", ZOPTION_NO_ARG, nullptr},
    {'V', "verbose", "Verbose", ZOPTION_NO_ARG, nullptr},
    {'Z', "zulu", "Zulu value", ZOPTION_REQUIRED, "z"},
    {ZOPTION_END, nullptr, nullptr, ZOPTION_HIDDEN, nullptr},
};

// The same options as getopt_long sees them.
const char kOptstring[] = "?v-a:AbcD:ef:l:n:qVZ:";
const option kLongOptions[] = {
    {"help", no_argument, nullptr, '?'},       {"version", no_argument, nullptr, 'v'},
    {"-", no_argument, nullptr, '-'},          {"alpha", required_argument, nullptr, 'a'},
    {"alpha-list", no_argument, nullptr, 'A'}, {"bravo", no_argument, nullptr, 'b'},
    {"config", required_argument, nullptr, 'f'}, {"level", required_argument, nullptr, 'l'},
    {"count", required_argument, nullptr, 'n'}, {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'V'},    {"zulu", required_argument, nullptr, 'Z'},
    {nullptr, 0, nullptr, 0},
};

constexpr const char *kCommand[] = {
    "prog", "-a",       "one", "--bravo", "-D", "7",  "--zulu=z", "-e",    "-b",   "--alpha-list", "--config",
    "/etc/prog.conf",   "-c",  "-n",      "4",  "--verbose", "-q", "--level", "3", "in",           "out",
};
constexpr int kArgc = static_cast<int>(std::size(kCommand));
static_assert(kArgc == 21, "a program name and 20 arguments");

// The slots of the options given with an argument.
constexpr uint32_t kValueSlots[] = {ZOPTION_SLOT('a'), ZOPTION_SLOT('D'), ZOPTION_SLOT('Z'),
                                    ZOPTION_SLOT('f'), ZOPTION_SLOT('n'), ZOPTION_SLOT('l')};

using Argv = std::array<char *, kArgc + 1>;

Argv fresh_argv()
{
    Argv argv{};
    for (int i = 0; i < kArgc; ++i)
        argv[static_cast<size_t>(i)] = const_cast<char *>(kCommand[i]);
    return argv;
}

void getopt_long_loop(benchmark::State &state)
{
    opterr = 0;
    int32_t counts[128] = {};
    for (auto _ : state) {
        Argv argv = fresh_argv();
        optind = 0;
        for (int c; (c = getopt_long(kArgc, argv.data(), kOptstring, kLongOptions, nullptr)) != -1;)
            ++counts[c & 127];
        benchmark::DoNotOptimize(counts);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(getopt_long_loop);

// One getopt_long pass that keeps a copy of each option's value.
void getopt_strdup_once(std::vector<char *> &copies)
{
    Argv argv = fresh_argv();
    optind = 0;
    for (int c; (c = getopt_long(kArgc, argv.data(), kOptstring, kLongOptions, nullptr)) != -1;)
        if (optarg)
            copies.push_back(strdup(optarg));
}

void release_copies(std::vector<char *> &copies)
{
    for (char *c : copies)
        free(c);
    copies.clear();
}

void GetoptStrdupLoop(benchmark::State &state)
{
    opterr = 0;
    constexpr size_t kBatch = 4096;
    std::vector<char *> copies;
    copies.reserve(kBatch * std::size(kValueSlots));
    for (auto _ : state) {
        getopt_strdup_once(copies);
        if (copies.size() == copies.capacity()) {
            state.PauseTiming();
            release_copies(copies);
            state.ResumeTiming();
        }
    }
    release_copies(copies);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GetoptStrdupLoop);

void zorvo_options_once(std::vector<const char *> &values)
{
    Argv argv = fresh_argv();
    optind = 0;
    benchmark::DoNotOptimize(zorvo_process_options(kArgc, argv.data(), kTable));
    for (uint32_t slot : kValueSlots)
        values.push_back(zoption_get_val(slot));
}

void release_values(std::vector<const char *> &values)
{
    for (const char *v : values)
        tracked_free(const_cast<char *>(v));
    values.clear();
}

// Batches of each in turn, the copies released between batches, untimed.
void ProcessOptionsVsStrdup(benchmark::State &state)
{
    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 256;
    std::vector<const char *> values;
    std::vector<char *> copies;
    values.reserve(kBatch * std::size(kValueSlots));
    copies.reserve(kBatch * std::size(kValueSlots));
    double ours_ns = 0, loop_ns = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            zorvo_options_once(values);
        auto t1 = Clock::now();
        opterr = 0;
        for (int i = 0; i < kBatch; ++i)
            getopt_strdup_once(copies);
        auto t2 = Clock::now();
        double s = std::chrono::duration<double, std::nano>(t1 - t0).count();
        ours_ns += s;
        loop_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
        state.SetIterationTime(s * 1e-9);
        release_values(values);
        release_copies(copies);
    }
    double calls = double(state.iterations()) * kBatch;
    state.counters["ns_per_call"] = ours_ns / calls;
    state.counters["strdup_loop_ns"] = loop_ns / calls;
    state.counters["ratio"] = ours_ns / loop_ns;
}
BENCHMARK(ProcessOptionsVsStrdup)->UseManualTime();

void process_options(benchmark::State &state)
{
    // The command line must parse cleanly, or the loop measures something else.
    {
        Argv argv = fresh_argv();
        optind = 0;
        zorvo_process_options(kArgc, argv.data(), kTable);
        for (uint32_t slot : kValueSlots) {
            if (zoption_is_set(slot) != 1 || !zoption_get_val(slot))
                state.SkipWithError("the command line does not parse as expected");
            tracked_free(const_cast<char *>(zoption_get_val(slot)));
        }
        if (zoption_is_set(ZOPTION_SLOT('b')) != 2 || optind != kArgc - 2)
            state.SkipWithError("the command line does not parse as expected");
    }

    constexpr size_t kBatch = 4096;
    std::vector<const char *> values;
    values.reserve(kBatch * std::size(kValueSlots));
    auto release = [&] {
        for (const char *v : values)
            tracked_free(const_cast<char *>(v));
        values.clear();
    };
    for (auto _ : state) {
        Argv argv = fresh_argv();
        optind = 0;
        benchmark::DoNotOptimize(zorvo_process_options(kArgc, argv.data(), kTable));
        for (uint32_t slot : kValueSlots)
            values.push_back(zoption_get_val(slot));
        if (values.size() == values.capacity()) {
            state.PauseTiming();
            release();
            state.ResumeTiming();
        }
    }
    release();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(process_options);

} // namespace
