// Cost of zorvo_process_options next to a bare getopt_long loop over the same
// options, on one command line of a program name and 20 arguments: options
// with and without arguments, short and long forms, operands.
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
#include <cstdint>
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
