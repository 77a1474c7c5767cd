// Test helpers: run code in a child process, run a tool and capture its output.
#ifndef ZORVO_TESTS_SUPPORT_PROCESS_H
#define ZORVO_TESTS_SUPPORT_PROCESS_H

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ztest {

// Runs `body` in a forked child that ends with _exit(0) unless the body ends it
// otherwise; returns the child's wait status.
inline int run_in_child(const std::function<void()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Everything written to `fd` from its start; closes it.
inline std::string read_back(int fd)
{
    std::string s;
    char buf[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// The argument vector that runs a program of the build, through the emulator
// of a cross build (ZORVO_TEST_EMULATOR, set at compile time).
inline std::vector<std::string> tool_argv(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<std::string> argv;
#ifdef ZORVO_TEST_EMULATOR
    std::istringstream words(ZORVO_TEST_EMULATOR);
    for (std::string w; words >> w;)
        argv.push_back(w);
#endif
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// In a forked child: runs the program of tool_argv(); status 127 when it cannot.
[[noreturn]] inline void exec_argv(std::vector<std::string> argv)
{
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    _exit(127);
}

// Runs a program of the build with arguments and captures its output.
inline ToolResult run_tool(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = tool_argv(program, args);

    char out_name[] = "/tmp/ztest-out-XXXXXX";
    char err_name[] = "/tmp/ztest-err-XXXXXX";
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        exec_argv(argv);
    }
    ToolResult r;
    waitpid(pid, &r.status, 0);
    r.out = read_back(out_fd);
    r.err = read_back(err_fd);
    unlink(out_name);
    unlink(err_name);
    return r;
}

// Runs `body` in a forked child (as run_in_child) whose standard output and
// standard error come back byte for byte. Whatever the parent had buffered is
// written first, so the child does not repeat it.
inline ToolResult run_captured(const std::function<void()> &body)
{
    char out_name[] = "/tmp/ztest-out-XXXXXX";
    char err_name[] = "/tmp/ztest-err-XXXXXX";
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    fflush(nullptr);
    ToolResult r;
    r.status = run_in_child([&] {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        body();
        fflush(nullptr);
    });
    r.out = read_back(out_fd);
    r.err = read_back(err_fd);
    unlink(out_name);
    unlink(err_name);
    return r;
}

inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

} // namespace ztest

#endif
