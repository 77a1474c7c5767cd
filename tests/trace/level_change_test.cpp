// Levels changed while the process records: ztrace-level writes the level
// words of a running child's trace file, and the trace shows what it changed.
#include "process.h"
#include "recorder_fixture.h"
#include "ztr_file.h"
#include "ztrace_rt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern "C" char *program_invocation_short_name;

namespace {

using ztest::json_number;
using ztest::json_string;
using Recorder = ztest::RecorderTest;

// What the recording child and the test share.
struct Shared {
    std::atomic<unsigned> progress; // iterations done, over all threads
    std::atomic<bool> stop;
};

// A child that records into the test's file while the test looks on.
class LiveChild {
  public:
    // `threads` threads emit up to `each` iterations each, pausing a
    // millisecond every `burst` of them when that is not 0.
    LiveChild(const std::string &file, unsigned threads, unsigned each, unsigned burst = 0)
    {
        void *m = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        shared_ = static_cast<Shared *>(m);
        new (shared_) Shared{};
        pid_ = fork();
        if (pid_ != 0)
            return;
        setenv("ZTRACE_FILE", file.c_str(), 1);
        setenv("ZTRACE_SIZE", "64", 1); // room for all: nothing is overwritten
        Shared *s = shared_;
        std::vector<std::thread> all;
        for (unsigned t = 0; t < threads; ++t)
            all.emplace_back([s, t, each, burst] {
                for (unsigned i = 0; i < each && !s->stop.load(); ++i) {
                    zt_rt_SEQ(t, i);
                    zt_rt_DETAIL(i);
                    s->progress.fetch_add(1);
                    if (burst && i % burst == burst - 1)
                        usleep(1000);
                }
            });
        for (auto &th : all)
            th.join();
        _exit(0);
    }
    ~LiveChild()
    {
        finish();
        munmap(shared_, sizeof(Shared));
    }
    pid_t pid() const { return pid_; }
    unsigned done() const { return shared_->progress.load(); }
    // Waits until the child has done `more` iterations beyond what it had done
    // when called; false if it stopped short (its threads finished).
    bool advance(unsigned more)
    {
        unsigned target = shared_->progress.load() + more;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (shared_->progress.load() < target) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_)
                exited_ = true;
            if (exited_)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    int finish()
    {
        shared_->stop.store(true);
        if (!exited_) {
            waitpid(pid_, &status_, 0);
            exited_ = true;
        }
        return status_;
    }

  private:
    Shared *shared_;
    pid_t pid_;
    int status_ = -1;
    bool exited_ = false;
};

std::string app_module()
{
    return program_invocation_short_name;
}

ztest::ToolResult level_tool(const std::vector<std::string> &args)
{
    return ztest::run_tool(ZTRACE_LEVEL_TOOL, args);
}

// A level change in the decoder's JSON: its levels before and after.
bool change_of(const std::string &line, long long *from, long long *to)
{
    if (json_string(line, "kind") != "level")
        return false;
    std::string args = line.substr(line.find("\"args\":[") + 8);
    *from = strtoll(args.c_str(), nullptr, 10);
    *to = strtoll(args.c_str() + args.find(',') + 1, nullptr, 10);
    return true;
}

TEST_F(Recorder, DetailRecordedExactlyWhileTheModuleIsAtLevel7)
{
    LiveChild child(file_, 1, 500000, 64);
    ASSERT_TRUE(child.advance(2000));
    // By pid, then by file: both reach the same words.
    ztest::ToolResult up = level_tool({std::to_string(child.pid()), app_module(), "detail"});
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(up.out, app_module() + " 6 -> 7\n");
    ASSERT_TRUE(child.advance(2000));
    ztest::ToolResult listed = level_tool({file_});
    EXPECT_NE(listed.out.find(" " + app_module() + " 7\n"), std::string::npos) << listed.out;
    ASSERT_EQ(level_tool({file_, app_module(), "6"}).status, 0);
    ASSERT_TRUE(child.advance(2000));
    ASSERT_EQ(child.finish(), 0);

    // Each iteration emits "thread 0 message i" at 6, then "detail i" at 7;
    // detail belongs exactly to the iterations emitted between the changes.
    ztest::ToolResult r = decode({"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    long long level = 6, seq = -1, details = 0;
    bool detail_due = false; // the last message was emitted at 7 and its detail must follow
    bool open = false;       // the last message has no detail yet
    std::vector<std::pair<long long, long long>> changes;
    for (const std::string &line : ztest::lines_of(r.out)) {
        long long from, to;
        if (change_of(line, &from, &to)) {
            EXPECT_EQ(json_string(line, "module"), app_module());
            EXPECT_EQ(from, level);
            changes.emplace_back(from, to);
            level = to;
            // Recorded at the detail's emit or at the next message's: either
            // may follow.
            detail_due = false;
            continue;
        }
        std::string text = json_string(line, "text");
        if (text.starts_with("thread 0 message ")) {
            ASSERT_FALSE(detail_due) << "no detail for message " << seq;
            ASSERT_EQ(strtoll(text.c_str() + 17, nullptr, 10), seq + 1) << "a message is missing";
            ++seq;
            detail_due = level == 7;
            open = true;
        } else {
            ASSERT_EQ(text, "detail " + std::to_string(seq)) << "detail out of place";
            ASSERT_TRUE(open && level == 7) << "detail outside level 7: " << line;
            EXPECT_EQ(json_number(line, "level"), 7);
            detail_due = open = false;
            ++details;
        }
    }
    EXPECT_EQ(changes, (std::vector<std::pair<long long, long long>>{{6, 7}, {7, 6}}));
    EXPECT_GE(details, 2000);

    // The modules' levels: started at 6, then 7, then 6 again.
    ztest::ToolResult m = decode({"--modules"});
    ASSERT_EQ(m.status, 0) << m.err;
    std::string mine;
    for (const std::string &line : ztest::lines_of(m.out))
        if (line.find(" " + app_module() + " ") != std::string::npos)
            mine = line;
    EXPECT_TRUE(mine.find(" L6 L7 from 20") != std::string::npos && mine.find(" L6 from 20") != std::string::npos &&
                mine.find(" now") == std::string::npos)
        << m.out;
}

// A user who may not write the trace file may list the levels, not change them.
TEST_F(Recorder, LevelChangeRefusedWithoutWritePermission)
{
    LiveChild child(file_, 1, 500000, 64);
    ASSERT_TRUE(child.advance(1000));
    // Run as root, the tool is run as nobody; otherwise the file is made
    // read-only for its owner, whom root's override does not cover.
    bool as_nobody = geteuid() == 0;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    if (!as_nobody) {
        ASSERT_EQ(chmod(file_.c_str(), 0444), 0);
    }
    auto run = [&](const std::vector<std::string> &args) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                _exit(126);
            ztest::exec_argv(ztest::tool_argv(ZTRACE_LEVEL_TOOL, args));
        }
        close(out[1]);
        ztest::ToolResult r;
        r.out = ztest::read_back(out[0]);
        waitpid(pid, &r.status, 0);
        return r;
    };
    ztest::ToolResult refused = run({file_, app_module(), "7"});
    EXPECT_EQ(refused.status, 1 << 8) << refused.out;
    EXPECT_NE(refused.out.find("cannot change levels: Permission denied"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("permissions decide"), std::string::npos) << refused.out;
    ztest::ToolResult listed = run({file_});
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find(" " + app_module() + " 6\n"), std::string::npos) << listed.out;
    ASSERT_TRUE(child.advance(1000));
    ASSERT_EQ(child.finish(), 0);
    for (const std::string &line : ztest::lines_of(decode({"--json"}).out))
        ASSERT_NE(json_string(line, "kind"), "level") << line;
}

// Levels flipped while eight threads emit: every message of every thread is
// there, in order, and each change is recorded once.
TEST_F(Recorder, LevelChangesWhileThreadsEmitLoseNothing)
{
    // The threads emit until told to stop, at most what the file holds, at a
    // pace that leaves time for the changes also where processes start slowly.
    constexpr unsigned kThreads = 8, kEach = 100000, kToggles = 6;
    LiveChild child(file_, kThreads, kEach, 64);
    unsigned made = 0;
    for (; made < kToggles && child.advance(2000); ++made)
        ASSERT_EQ(level_tool({file_, "all", made % 2 == 0 ? "7" : "6"}).status, 0);
    bool emitting = child.advance(2000);
    ASSERT_EQ(child.finish(), 0);
    ASSERT_TRUE(emitting && made == kToggles) << "the threads finished before the changes did";

    ztest::ToolResult r = decode({"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    ztest::Losses lost = ztest::losses_of(r.err);
    EXPECT_EQ(lost.dropped + lost.overwritten + lost.unreadable, 0u) << r.err;
    struct Thread {
        long long t = -1, next = 0, open = -1;
    };
    std::map<long long, Thread> threads; // by tid
    std::map<std::pair<long long, long long>, unsigned> changes;
    for (const std::string &line : ztest::lines_of(r.out)) {
        long long from, to;
        if (change_of(line, &from, &to)) {
            EXPECT_EQ(json_string(line, "module"), app_module()) << "the only module that emits";
            ++changes[{from, to}];
            continue;
        }
        Thread &th = threads[json_number(line, "tid")];
        std::string text = json_string(line, "text");
        unsigned t = 0, i = 0;
        if (sscanf(text.c_str(), "thread %u message %u", &t, &i) == 2) {
            if (th.t < 0)
                th.t = t;
            ASSERT_EQ(t, th.t) << line;
            ASSERT_EQ(i, th.next) << "thread " << t << " lost a message";
            th.open = th.next++;
        } else {
            ASSERT_EQ(text, "detail " + std::to_string(th.open)) << "corrupt or out of place: " << line;
            th.open = -1;
        }
    }
    ASSERT_EQ(threads.size(), kThreads);
    long long messages = 0;
    for (auto &[tid, th] : threads)
        messages += th.next;
    EXPECT_EQ(messages, child.done());
    // Each change was noted before the next was made, by one thread.
    EXPECT_EQ(changes, (std::map<std::pair<long long, long long>, unsigned>{{{6, 7}, 3}, {{7, 6}, 3}}));
}

} // namespace

namespace {

// What ztrace-level refuses, on a trace of a process that has ended.
TEST_F(Recorder, LevelToolRefusals)
{
    ASSERT_EQ(record([] { zt_rt_NUM(1u); }), 0);
    std::string not_trace = dir_ + "/plain";
    {
        std::ofstream(not_trace) << std::string(70000, 'x');
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    for (const Case &c : {Case{{file_, "nosuch", "7"}, 1, "no module nosuch"},
                          Case{{file_, app_module(), "8"}, 2, "LEVEL takes 0 to 7"},
                          Case{{file_, app_module()}, 2, "wrong number of arguments"},
                          Case{{}, 2, "no process or trace file given"},
                          Case{{not_trace}, 1, "not a trace file"},
                          Case{{dir_ + "/missing.ztr", "all", "7"}, 1, "No such file"},
                          Case{{"4194305"}, 1, "no process 4194305"}}) {
        ztest::ToolResult r = level_tool(c.args);
        EXPECT_EQ(r.status, c.status << 8) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    ztest::ToolResult help = level_tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("permissions"), std::string::npos);

    // A trace of the version with one level for the whole process: listed,
    // not changed.
    int fd = open(file_.c_str(), O_WRONLY);
    uint32_t old_version = ZTR_VERSION_NO_LEVELS;
    ASSERT_EQ(pwrite(fd, &old_version, 4, offsetof(ztr_file_header, version)), 4);
    close(fd);
    ztest::ToolResult listed = level_tool({file_});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(" " + app_module() + " 6\n"), std::string::npos) << listed.out;
    ztest::ToolResult refused = level_tool({file_, "all", "7"});
    EXPECT_EQ(refused.status, 1 << 8);
    EXPECT_NE(refused.err.find("one level"), std::string::npos) << refused.err;
}

} // namespace
