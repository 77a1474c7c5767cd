// Two hundred instances of one process started at once at one location: the
// single-instance lock lets exactly one run alone, tells every other of it by
// its pid, and none of them hangs. instance_probe, stamped ZPROC_INSTANCE_TEST,
// prints its answer and holds the lock until its standard input closes.
#include <zorvo/platform.h>

#include "../trace/recorder_fixture.h"
#include "chassis_dir.h"
#include "process.h"
#include "subtype_names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kInstances = 200;

using Clock = std::chrono::steady_clock;

struct Instance {
    pid_t pid = -1;
    int out = -1; // its standard output
    std::string answer;
    bool answered = false;
    int status = -1;
};

class InstanceStorm : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A bay that the other lock tests never use, at a slot of this process.
        slot_ = 1000 + getpid() % 30000;
        ztest::board_of_family(chassis_, ZORVO_FAMILY_TAVEL);
        chassis_.set("hwprop/etc/image/variant", "standard");
        chassis_.set("location", "2 " + std::to_string(slot_) + " 7");
        lock_file_ = "/var/tmp/instance_test-cc" + std::to_string(slot_) + ".7.lock";
        traces_ = chassis_.root() / "traces";
        std::filesystem::create_directory(traces_);
        unlink(lock_file_.c_str());
    }
    void TearDown() override
    {
        for (Instance &i : instances_) {
            if (i.out >= 0)
                close(i.out);
            if (i.pid > 0 && i.status < 0) {
                kill(i.pid, SIGKILL);
                waitpid(i.pid, nullptr, 0);
            }
        }
        if (hold_ >= 0)
            close(hold_);
        unlink(lock_file_.c_str());
    }

    std::string trace(int i) const { return (traces_ / ("probe-" + std::to_string(i) + ".ztr")).string(); }

    // Forks every instance; each waits at the gate and only then becomes the
    // probe, so that all of them meet the lock at about the same moment.
    void start_all()
    {
        std::vector<std::string> argv = ztest::tool_argv(INSTANCE_PROBE, {"hold"});
        int gate[2], hold[2];
        ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
        setenv("ZTRACE_LEVEL", "7", 1);
        instances_.resize(kInstances);
        for (int i = 0; i < kInstances; ++i) {
            int out[2];
            ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
            std::string file = trace(i);
            pid_t pid = fork();
            if (pid == 0) {
                setenv("ZTRACE_FILE", file.c_str(), 1);
                dup2(hold[0], 0);
                dup2(out[1], 1);
                char c;
                if (read(gate[0], &c, 1) != 1)
                    _exit(126);
                ztest::exec_argv(argv);
            }
            ASSERT_GT(pid, 0);
            close(out[1]);
            instances_[i].pid = pid;
            instances_[i].out = out[0];
        }
        close(gate[0]);
        close(hold[0]);
        hold_ = hold[1];
        std::string go(kInstances, 'x');
        ASSERT_EQ(write(gate[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
        close(gate[1]);
    }

    // Reads the instances' answers until each gave one or ended, or the
    // deadline passed.
    void collect_answers(Clock::time_point deadline)
    {
        for (;;) {
            std::vector<pollfd> fds;
            std::vector<Instance *> who;
            for (Instance &i : instances_) {
                if (i.out >= 0) {
                    fds.push_back({i.out, POLLIN, 0});
                    who.push_back(&i);
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (fds.empty() || left <= 0)
                return;
            int n = poll(fds.data(), fds.size(), static_cast<int>(left));
            ASSERT_GE(n, 0);
            for (size_t k = 0; k < fds.size(); ++k) {
                if (!fds[k].revents)
                    continue;
                Instance &i = *who[k];
                char c;
                ssize_t r = read(i.out, &c, 1);
                if (r == 1 && c != '\n') {
                    i.answer += c;
                    continue;
                }
                i.answered = r == 1;
                close(i.out);
                i.out = -1;
            }
        }
    }

    // Lets every instance go and reaps it; those still running at the
    // deadline are killed and keep status -1.
    void finish_all(Clock::time_point deadline)
    {
        close(hold_);
        hold_ = -1;
        int left = kInstances;
        while (left > 0 && Clock::now() < deadline) {
            left = 0;
            for (Instance &i : instances_) {
                if (i.status >= 0)
                    continue;
                int st;
                if (waitpid(i.pid, &st, WNOHANG) == i.pid)
                    i.status = st;
                else
                    ++left;
            }
            if (left)
                usleep(10 * 1000);
        }
    }

    ztest::ChassisDir chassis_;
    int slot_ = 0;
    std::string lock_file_;
    std::filesystem::path traces_;
    std::vector<Instance> instances_;
    int hold_ = -1;
};

TEST_F(InstanceStorm, ExactlyOneRunsAloneAndEveryOtherIsToldOfIt)
{
    start_all();
    ASSERT_FALSE(HasFatalFailure());
    collect_answers(Clock::now() + std::chrono::seconds(60));
    ASSERT_FALSE(HasFatalFailure());

    std::map<std::string, int> answers;
    pid_t alone = -1;
    for (const Instance &i : instances_) {
        EXPECT_TRUE(i.answered) << "pid " << i.pid << " gave no answer";
        ++answers[i.answer];
        if (i.answer == "0")
            alone = i.pid;
    }
    EXPECT_EQ(answers, (std::map<std::string, int>{{"0", 1}, {"1", kInstances - 1}}));

    finish_all(Clock::now() + std::chrono::seconds(20));
    for (const Instance &i : instances_)
        EXPECT_TRUE(WIFEXITED(i.status) && WEXITSTATUS(i.status) == 0) << "pid " << i.pid << " status " << i.status;

    // Every other instance names the one that runs alone as the owner. One
    // decoder run reads all the traces.
    std::vector<std::string> args = {"--json"};
    for (int k = 0; k < kInstances; ++k)
        args.push_back(trace(k));
    ztest::ToolResult decoded = ztest::run_tool(ZTRACE_DECODE, args);
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    std::map<long long, std::vector<std::string>> reports;
    for (const std::string &line : ztest::lines_of(decoded.out)) {
        if (ztest::json_string(line, "module") == "procutil" && ztest::json_number(line, "index") == 11)
            reports[ztest::json_number(line, "pid")].push_back(ztest::json_string(line, "text"));
    }
    const std::string held = "Process instance_test, pid " + std::to_string(alone) + " already running";
    for (const Instance &i : instances_) {
        if (i.answer == "1") {
            EXPECT_EQ(reports[i.pid], std::vector<std::string>{held}) << "pid " << i.pid;
        }
    }
    EXPECT_EQ(reports.count(alone), 0u);
}

} // namespace
