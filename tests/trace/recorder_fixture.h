// The recorder tests' fixture: a child process records into a file of the
// test's own directory, and ztrace-decode reads it back.
#ifndef ZORVO_TESTS_TRACE_RECORDER_FIXTURE_H
#define ZORVO_TESTS_TRACE_RECORDER_FIXTURE_H

#include "process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace ztest {

// One decoded message: the JSON fields the tests look at.
struct Decoded {
    std::string json;
    std::string text;
    std::string module;
    long long level = -1;
    long long flags = -1;
    long long tid = -1;
    long long index = -1;
};

inline std::string json_string(const std::string &line, const std::string &key)
{
    std::string k = "\"" + key + "\":\"";
    size_t at = line.find(k);
    if (at == std::string::npos)
        return "<missing>";
    std::string v;
    for (size_t i = at + k.size(); i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            char e = line[++i];
            v += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
            v += line[i];
        }
    }
    return v;
}

inline long long json_number(const std::string &line, const std::string &key)
{
    std::string k = "\"" + key + "\":";
    size_t at = line.find(k);
    return at == std::string::npos ? -999 : strtoll(line.c_str() + at + k.size(), nullptr, 10);
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ztrace-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        file_ = dir_ + "/trace.ztr";
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }

    // Runs `body` in a child that records into this test's file.
    int record(const std::function<void()> &body, const std::map<std::string, std::string> &env = {})
    {
        return ztest::run_in_child([&] {
            setenv("ZTRACE_FILE", file_.c_str(), 1);
            for (auto &[k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            body();
        });
    }

    ztest::ToolResult decode(std::vector<std::string> args = {})
    {
        args.push_back(file_);
        return ztest::run_tool(ZTRACE_DECODE, args);
    }

    std::vector<Decoded> messages()
    {
        ztest::ToolResult r = decode({"--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<Decoded> out;
        for (auto &line : ztest::lines_of(r.out)) {
            Decoded d;
            d.json = line;
            d.text = json_string(line, "text");
            d.module = json_string(line, "module");
            d.level = json_number(line, "level");
            d.flags = json_number(line, "flags");
            d.tid = json_number(line, "tid");
            d.index = json_number(line, "index");
            out.push_back(d);
        }
        return out;
    }

    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (auto &m : messages())
            out.push_back(m.text);
        return out;
    }

    std::vector<std::string> texts_of(const std::string &path)
    {
        std::string kept = file_;
        file_ = path;
        std::vector<std::string> t = texts();
        file_ = kept;
        return t;
    }

    std::string dir_;
    std::string file_;
};

// A thread that keeps signalling `target` with `sig`, one signal at a time: the
// next goes once the handler counted the last (or after a while). A storm of
// signals only costs the kernel, and sanitizers, time; it does not interrupt more.
class SignalPest {
public:
    SignalPest(pthread_t target, int sig, const std::atomic<unsigned> &handled)
        : thread_([this, target, sig, &handled] {
              while (!stop_.load()) {
                  unsigned seen = handled.load();
                  pthread_kill(target, sig);
                  for (int spin = 0; spin < 1000 && handled.load() == seen && !stop_.load(); ++spin)
                      sched_yield();
              }
          })
    {
    }
    ~SignalPest() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The whole content of a file; "" when it cannot be read.
inline std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sends the calling process's standard error into `path` (appending).
inline void stderr_to(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    dup2(fd, 2);
    close(fd);
}

// The loss counts that ztrace-decode reports for a file on standard error.
struct Losses {
    unsigned long long dropped = 0, overwritten = 0, unreadable = 0;
};
inline Losses losses_of(const std::string &err)
{
    Losses l;
    size_t at = err.find(" messages dropped, ");
    if (at != std::string::npos) {
        size_t start = err.rfind(' ', at - 1);
        l.dropped = strtoull(err.c_str() + start + 1, nullptr, 10);
        char *end = nullptr;
        l.overwritten = strtoull(err.c_str() + at + 19, &end, 10);
        if (strncmp(end, " overwritten, ", 14) == 0)
            l.unreadable = strtoull(end + 14, nullptr, 10);
    }
    return l;
}

} // namespace ztest

#endif
