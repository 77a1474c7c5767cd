// Test helpers: run code in a child process, run a tool and capture its output.
#ifndef ZORVO_TESTS_SUPPORT_PROCESS_H
#define ZORVO_TESTS_SUPPORT_PROCESS_H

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

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// The command line of a program of the build with arguments: through the
// emulator of a cross build (ZORVO_TEST_EMULATOR, set at compile time).
inline std::vector<std::string> tool_command(const std::string &program, const std::vector<std::string> &args)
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

// Runs a program of the build with arguments (tool_command) and captures its output.
inline ToolResult run_tool(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = tool_command(program, args);

    char out_name[] = "/tmp/ztest-out-XXXXXX";
    char err_name[] = "/tmp/ztest-err-XXXXXX";
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        std::vector<char *> cargv;
        for (auto &a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    ToolResult r;
    waitpid(pid, &r.status, 0);
    auto slurp = [](int fd) {
        std::string s;
        char buf[65536];
        lseek(fd, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            s.append(buf, static_cast<size_t>(n));
        close(fd);
        return s;
    };
    r.out = slurp(out_fd);
    r.err = slurp(err_fd);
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
