// Programs of the build started with an environment of the test's choosing,
// their output in files, optionally fed through a pipe.
#ifndef ZORVO_TESTS_TRACE_TOOLS_SPAWN_H
#define ZORVO_TESTS_TRACE_TOOLS_SPAWN_H

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "process.h"

namespace ttest {

class Child {
  public:
    // Starts `program` (through the emulator of a cross build) with `env`
    // ("NAME=value") added; stdout and stderr go to files; with `pipe_in` the
    // child reads what feed() writes.
    Child(const std::string &program, const std::vector<std::string> &args, const std::vector<std::string> &env,
          const std::string &out_path, bool pipe_in = false)
        : out_path_(out_path), err_path_(out_path + ".err")
    {
        std::vector<std::string> argv = ztest::tool_argv(program, args);
        int in[2] = {-1, -1};
        if (pipe_in && pipe2(in, O_CLOEXEC) != 0)
            std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            for (const std::string &e : env)
                putenv(strdup(e.c_str()));
            int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            if (pipe_in) {
                dup2(in[0], 0);
                close(in[1]);
            }
            ztest::exec_argv(argv);
        }
        if (pipe_in) {
            close(in[0]);
            feed_ = in[1];
        }
    }
    ~Child()
    {
        if (feed_ >= 0)
            close(feed_);
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(err_path_.c_str());
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void feed(const std::string &bytes) { (void)!write(feed_, bytes.data(), bytes.size()); }
    void close_feed()
    {
        close(feed_);
        feed_ = -1;
    }
    void signal(int sig) { kill(pid_, sig); }
    int wait()
    {
        if (status_ < 0)
            waitpid(pid_, &status_, 0);
        return status_;
    }
    std::string out() const { return slurp(out_path_); }
    std::string err() const { return slurp(err_path_); }

  private:
    static std::string slurp(const std::string &p)
    {
        std::ifstream f(p, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string out_path_, err_path_;
    pid_t pid_ = -1;
    int feed_ = -1;
    int status_ = -1;
};

// A temporary directory of the test's own, removed with what it holds.
class TempDir {
  public:
    TempDir()
    {
        std::string p = (std::filesystem::temp_directory_path() / "ztools-XXXXXX").string();
        if (!mkdtemp(p.data()))
            std::abort();
        path_ = p;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return (path_ / name).string(); }
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Runs a program to its end; the exit status, output and errors.
struct Ran {
    int status;
    std::string out, err;
};
inline Ran run(const std::string &program, const std::vector<std::string> &args,
               const std::vector<std::string> &env, const std::string &out_path)
{
    Child c(program, args, env, out_path);
    int st = c.wait();
    return {st, c.out(), c.err()};
}

// Runs a tool of this machine (not through the emulator); true when it succeeds.
inline bool native(std::vector<std::string> argv)
{
    pid_t pid = fork();
    if (pid == 0)
        ztest::exec_argv(argv);
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace ttest

#endif
