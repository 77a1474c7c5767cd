// Helpers of the signal tests: standard error captured around a call, and a
// child process whose end, standard error and trace come back.
#ifndef ZORVO_TESTS_SIGNAL_SIGNAL_SUPPORT_H
#define ZORVO_TESTS_SIGNAL_SIGNAL_SUPPORT_H

#include "process.h"
#include "trace_capture.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace ztest {

inline std::string read_file(const std::string &path)
{
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

// Standard error of the process while it lives.
class StderrCapture {
public:
    StderrCapture()
    {
        fflush(stderr);
        saved_ = dup(2);
        fd_ = mkstemp(name_);
        dup2(fd_, 2);
    }
    ~StderrCapture()
    {
        restore();
        close(fd_);
        unlink(name_);
    }
    std::string text()
    {
        restore();
        return read_file(name_);
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }
    char name_[32] = "/tmp/zsignal-err-XXXXXX";
    int fd_ = -1;
    int saved_ = -1;
};

// What the emulator and the sanitizers say about a child is not the child's
// own output: qemu's "qemu: uncaught target signal ..." (which may follow a
// text without line end) and a sanitizer's "==<pid>==WARNING: ..." lines.
inline std::string without_tool_lines(const std::string &err)
{
    std::string out;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        size_t next = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(at, next - at);
        if (line.rfind("==", 0) == 0 && line.find("==WARNING: ") != std::string::npos)
            line.clear();
        if (size_t qemu = line.find("qemu: uncaught target signal"); qemu != std::string::npos)
            line.erase(qemu);
        out += line;
        at = next;
    }
    return out;
}

struct ChildEnd {
    int status = -1;
    std::string err;
    std::vector<TracedMessage> trace;
};

// Runs `body` in a child that records its trace into a file of its own.
inline ChildEnd run_traced_child(const std::function<void()> &body)
{
    char err_name[] = "/tmp/zsignal-child-err-XXXXXX";
    int err_fd = mkstemp(err_name);
    std::string trace = std::string(err_name) + ".ztr";
    int status = run_in_child([&] {
        setenv("ZTRACE_FILE", trace.c_str(), 1);
        dup2(err_fd, 2);
        body();
    });
    ChildEnd end{status, without_tool_lines(read_file(err_name)), trace_file(trace)};
    close(err_fd);
    unlink(err_name);
    unlink(trace.c_str());
    return end;
}

} // namespace ztest

#endif
