// A follower shipping a board's traces to a local rsyslog over RELP: messages
// per second and the follower's CPU time per message, next to the same
// follower writing the same messages as RFC 5424 text to /dev/null (the
// decoding and formatting without the transport).
//
// 20 traces of 20,000 messages each are recorded once, by child processes, in
// a scratch directory. The rsyslog (Debian rsyslog and rsyslog-relp) runs with
// a configuration of its own on 127.0.0.1 and writes two bytes per message,
// by which the benchmark sees the messages arrive. Run by hand:
//   build/default/bench/ship_bench
#include "ztrace_ship.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTraces = 20;
constexpr uint32_t kMessages = 20000;
constexpr uint64_t kTotal = uint64_t{kTraces} * kMessages;

fs::path g_dir;

void record_traces()
{
    std::vector<pid_t> children;
    for (int i = 0; i < kTraces; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("ZTRACE_FILE", (g_dir / "traces" / ("p" + std::to_string(i) + ".ztr")).c_str(), 1);
            for (uint32_t m = 0; m < kMessages; ++m)
                zt_ship_SAMPLE(static_cast<uint32_t>(i), m, "eth-1/1/1");
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t c : children)
        waitpid(c, nullptr, 0);
}

int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

pid_t spawn(const std::vector<std::string> &args, const std::string &out)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

uintmax_t size_of(const fs::path &p)
{
    std::error_code ec;
    uintmax_t n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// Runs one follower until `arrived` says all messages are through; the rate
// from the first message to the last, and the follower's CPU per message.
void measure(benchmark::State &state, const std::vector<std::string> &args, const std::function<uintmax_t()> &arrived)
{
    for (auto _ : state) {
        fs::remove(g_dir / "cursor");
        pid_t follower = spawn(args, (g_dir / "follower.out").string());
        Clock::time_point first{}, last{};
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
        for (;;) {
            uintmax_t n = arrived();
            if (n > 0 && first == Clock::time_point{})
                first = Clock::now();
            if (n >= kTotal || Clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        last = Clock::now();
        kill(follower, SIGTERM);
        int status = 0;
        rusage ru{};
        wait4(follower, &status, 0, &ru);
        if (arrived() < kTotal) {
            state.SkipWithError("not every message arrived");
            return;
        }
        double secs = std::chrono::duration<double>(last - first).count();
        double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        state.SetIterationTime(secs);
        state.counters["msgs_per_s"] = static_cast<double>(kTotal) / secs;
        state.counters["cpu_ns_per_msg"] = cpu * 1e9 / static_cast<double>(kTotal);
    }
}

void BM_ShipOverRelp(benchmark::State &state)
{
    int port = free_port();
    fs::path conf = g_dir / "rsyslog.conf", out = g_dir / "received";
    fs::create_directories(g_dir / "work");
    std::ofstream(conf) << "global(workDirectory=\"" << (g_dir / "work").string() << "\")\n"
                        << "module(load=\"imrelp\")\n"
                        << "template(name=\"mark\" type=\"string\" string=\"x\\n\")\n"
                        << "ruleset(name=\"r\") { action(type=\"omfile\" file=\"" << out.string()
                        << "\" template=\"mark\") }\n"
                        << "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" << port << "\" ruleset=\"r\")\n";
    pid_t rsyslog = spawn({ZORVO_RSYSLOGD, "-n", "-f", conf.string(), "-i", (g_dir / "rsyslog.pid").string()},
                          (g_dir / "rsyslog.log").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    measure(state,
            {ZTRACE_DECODE, "--follow", "--format=rfc5424", "--to", "relp:127.0.0.1:" + std::to_string(port),
             "--cursor", (g_dir / "cursor").string(), (g_dir / "traces").string()},
            [&] { return size_of(out) / 2; });
    kill(rsyslog, SIGTERM);
    waitpid(rsyslog, nullptr, 0);
    fs::remove(out);
}

// The baseline: the same follower, its messages as lines on its standard
// output, a file.
void BM_FormatToFile(benchmark::State &state)
{
    fs::path out = g_dir / "follower.out";
    uintmax_t lines = 0, read = 0;
    measure(state, {ZTRACE_DECODE, "--follow", "--format=rfc5424", (g_dir / "traces").string()}, [&] {
        std::ifstream f(out, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(read));
        char buf[65536];
        while (f.read(buf, sizeof buf) || f.gcount() > 0) {
            read += static_cast<uintmax_t>(f.gcount());
            lines += static_cast<uintmax_t>(std::count(buf, buf + f.gcount(), '\n'));
        }
        return lines;
    });
}

} // namespace

BENCHMARK(BM_FormatToFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShipOverRelp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    char tmpl[] = "/tmp/ship-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    g_dir = tmpl;
    fs::create_directories(g_dir / "traces");
    record_traces();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}
