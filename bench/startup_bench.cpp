// What every process of the system pays for linking libzorvo, each against a
// baseline doing the same without it, in the same run:
//   ProcessStart    a C program that calls get_platform_family() once, whole
//                   process (spawn to exit), against an empty C program, in
//                   alternating starts; counter "ratio"
//   DaemonMemory    Private_Dirty (smaps_rollup) of a small daemon (options,
//                   loop, signals, watchdog) once it is ready, against the
//                   same daemon on the C library alone; counters in KiB
//   DaemonsAtOnce   118 such daemons started at once, until all are ready,
//                   against as many bare daemons; counter "ratio"
// The programs run on the libraries as installed, and write their traces to a
// directory of their own.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// The children's environment: ours, with their trace directory and without a
// library path.
class ChildEnv {
public:
    ChildEnv()
    {
        char tmpl[] = "/tmp/startup-bench-XXXXXX";
        if (mkdtemp(tmpl))
            trace_dir_ = tmpl;
        for (char **e = environ; *e; ++e)
            if (strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0 && strncmp(*e, "ZTRACE_", 7) != 0)
                texts_.emplace_back(*e);
        texts_.push_back("ZTRACE_DIR=" + trace_dir_);
        for (auto &t : texts_)
            envp_.push_back(t.data());
        envp_.push_back(nullptr);
    }
    ~ChildEnv()
    {
        std::error_code ignored;
        if (!trace_dir_.empty())
            std::filesystem::remove_all(trace_dir_, ignored);
    }
    char **envp() { return envp_.data(); }
    // Traces of the daemons run so far: a start must not find them.
    void clear_traces()
    {
        std::error_code ignored;
        for (auto &f : std::filesystem::directory_iterator(trace_dir_, ignored))
            std::filesystem::remove_all(f.path(), ignored);
    }

private:
    std::string trace_dir_;
    std::vector<std::string> texts_;
    std::vector<char *> envp_;
};

ChildEnv &child_env()
{
    static ChildEnv env;
    return env;
}

pid_t spawn(const char *path, int stdout_fd)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, stdout_fd, STDOUT_FILENO);
    char *argv[] = {const_cast<char *>(path), const_cast<char *>("-t"), const_cast<char *>("100"), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, path, &fa, nullptr, argv, child_env().envp()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Seconds from spawn to exit of a program that exits by itself.
double run_once(benchmark::State &state, const char *path)
{
    auto t0 = Clock::now();
    pid_t pid = spawn(path, -1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        state.SkipWithError("the program did not run to a clean exit");
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void ProcessStart(benchmark::State &state)
{
    std::vector<double> subject, baseline;
    for (auto _ : state) {
        baseline.push_back(run_once(state, STARTUP_EMPTY));
        subject.push_back(run_once(state, STARTUP_PLATFORM));
        state.SetIterationTime(subject.back());
    }
    // Medians: a loaded machine delays a few starts by far more than they take.
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    double s = median(subject), b = median(baseline);
    state.counters["median_us"] = s * 1e6;
    state.counters["empty_us"] = b * 1e6;
    state.counters["ratio"] = s / b;
}
BENCHMARK(ProcessStart)->UseManualTime()->Iterations(2000);

// A daemon started with its standard output on a pipe, once it said it is ready.
struct Daemon {
    pid_t pid = -1;
    int out = -1;
};

Daemon start_daemon(const char *path)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    Daemon d{spawn(path, fds[1]), fds[0]};
    close(fds[1]);
    return d;
}

bool wait_ready(Daemon &d)
{
    char c;
    return d.pid > 0 && read(d.out, &c, 1) == 1 && c == 'r';
}

bool stop_daemon(Daemon &d)
{
    int status = 0;
    bool clean = d.pid > 0 && kill(d.pid, SIGTERM) == 0 && waitpid(d.pid, &status, 0) == d.pid &&
                 WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (d.out >= 0)
        close(d.out);
    d = {};
    return clean;
}

// Private_Dirty of a process, in KiB; -1 when it cannot be read.
long private_dirty_kib(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", static_cast<int>(pid));
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    long kib = -1;
    char line[256];
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "Private_Dirty: %ld kB", &kib) == 1)
            break;
    fclose(f);
    return kib;
}

long ready_daemon_kib(benchmark::State &state, const char *path)
{
    Daemon d = start_daemon(path);
    long kib = wait_ready(d) ? private_dirty_kib(d.pid) : -1;
    if (!stop_daemon(d) || kib < 0)
        state.SkipWithError("the daemon did not start, report or stop cleanly");
    return kib;
}

void DaemonMemory(benchmark::State &state)
{
    // Pages of a file written a moment ago (the libraries, installed by the
    // build) stay dirty in the page cache until written back, and count as
    // the process's Private_Dirty while it alone maps them.
    sync();
    long ours = 0, bare = 0;
    for (auto _ : state) {
        ours = ready_daemon_kib(state, STARTUP_DAEMON);
        bare = ready_daemon_kib(state, STARTUP_BARE_DAEMON);
        child_env().clear_traces();
    }
    state.counters["private_kib"] = double(ours);
    state.counters["bare_kib"] = double(bare);
    state.counters["over_bare_kib"] = double(ours - bare);
}
BENCHMARK(DaemonMemory)->Iterations(3);

constexpr int kDaemons = 118;

// Seconds from the first spawn until every daemon is ready.
double start_many(benchmark::State &state, const char *path)
{
    std::vector<Daemon> ds;
    auto t0 = Clock::now();
    for (int i = 0; i < kDaemons; ++i)
        ds.push_back(start_daemon(path));
    bool ready = true;
    for (auto &d : ds)
        ready = wait_ready(d) && ready;
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto &d : ds)
        ready = stop_daemon(d) && ready;
    child_env().clear_traces();
    if (!ready)
        state.SkipWithError("a daemon did not start or stop cleanly");
    return s;
}

void DaemonsAtOnce(benchmark::State &state)
{
    double ours = 0, bare = 0;
    for (auto _ : state) {
        double b = start_many(state, STARTUP_BARE_DAEMON);
        double s = start_many(state, STARTUP_DAEMON);
        state.SetIterationTime(s);
        ours += s;
        bare += b;
    }
    state.counters["bare_ms"] = bare * 1e3 / double(state.iterations());
    state.counters["ratio"] = ours / bare;
}
BENCHMARK(DaemonsAtOnce)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
