// The trace directory's budget (ZTRACE_DIR_MAX): a process that sets its trace
// up removes the oldest trace files that no live process holds until the
// directory fits, however many processes start at once.
#include "recorder_fixture.h"
#include "ztrace_rt.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr long long kMiB = 1 << 20;

class Budget : public ztest::RecorderTest {
protected:
    // A left-behind trace file of `mib` MiB of blocks, last written `age`
    // seconds after the epoch's billionth second.
    std::string old_file(const std::string &name, int mib, int age)
    {
        std::string path = traces_ + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string block(kMiB, 'x');
        for (int i = 0; i < mib; ++i)
            EXPECT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        timespec times[2] = {{1000000000 + age, 0}, {1000000000 + age, 0}};
        futimens(fd, times);
        close(fd);
        return path;
    }
    std::set<std::string> names()
    {
        std::set<std::string> out;
        DIR *d = opendir(traces_.c_str());
        while (dirent *e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.')
                out.insert(e->d_name);
        if (d)
            closedir(d);
        return out;
    }
    long long trace_bytes()
    {
        long long total = 0;
        for (const std::string &n : names()) {
            struct stat st = {};
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".ztr") == 0 && stat((traces_ + "/" + n).c_str(), &st) == 0)
                total += static_cast<long long>(st.st_blocks) * 512;
        }
        return total;
    }
    void SetUp() override
    {
        RecorderTest::SetUp();
        traces_ = dir_ + "/traces";
        ASSERT_EQ(mkdir(traces_.c_str(), 0755), 0);
    }
    std::string traces_;
};

// Many processes start at once over a directory far past its budget: the
// oldest left-behind files go, newest kept; a file a live process holds, a
// file that ZTRACE_FILE named, and every starting process's own file stay.
TEST_F(Budget, ManyConcurrentStartsRemoveOnlyTheOldestUnheldFiles)
{
    constexpr int kOld = 24, kStarters = 12, kBudgetMiB = 8;
    for (int k = 0; k < kOld; ++k)
        old_file("daemon." + std::to_string(1000 + k) + ".ztr", 1, k);
    old_file("named-by-hand.ztr", 1, -10); // as ZTRACE_FILE names a file: older than all
    // The oldest of all, held by a live process.
    std::string held = old_file("holder.999.ztr", 1, -20);
    int hold_fd = open(held.c_str(), O_RDONLY);
    ASSERT_EQ(flock(hold_fd, LOCK_EX | LOCK_NB), 0);

    int go[2], done[2], release[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    ASSERT_EQ(pipe(release), 0);
    std::vector<pid_t> starters;
    for (int i = 0; i < kStarters; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            close(release[1]);
            setenv("ZTRACE_DIR", traces_.c_str(), 1);
            setenv("ZTRACE_DIR_MAX", std::to_string(kBudgetMiB).c_str(), 1);
            char c;
            if (read(go[0], &c, 1) != 0)
                _exit(2);
            zt_rt_NUM(static_cast<uint32_t>(getpid()));
            if (write(done[1], "x", 1) != 1)
                _exit(3);
            while (read(release[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        starters.push_back(pid);
    }
    close(go[0]);
    close(done[1]);
    close(release[0]);
    close(go[1]); // all start at once
    char c;
    for (int i = 0; i < kStarters; ++i)
        ASSERT_EQ(read(done[0], &c, 1), 1);

    std::set<std::string> left = names();
    EXPECT_TRUE(left.count("holder.999.ztr"));
    EXPECT_TRUE(left.count("named-by-hand.ztr"));
    for (pid_t pid : starters)
        EXPECT_TRUE(left.count("trace_recorder_test." + std::to_string(pid) + ".ztr")) << pid;
    // The newest left-behind files are kept, and as many as the budget allows.
    int kept = 0;
    for (int k = kOld - 1; k >= 0 && left.count("daemon." + std::to_string(1000 + k) + ".ztr"); --k)
        ++kept;
    for (int k = 0; k < kOld - kept; ++k)
        EXPECT_FALSE(left.count("daemon." + std::to_string(1000 + k) + ".ztr")) << "kept out of order: " << k;
    EXPECT_GE(kept, kBudgetMiB - 4);
    // Within budget, but for the holder's file, the one named by hand and what
    // the starters recorded after their look at the directory.
    EXPECT_LE(trace_bytes(), kBudgetMiB * kMiB + 2 * kMiB + kStarters * 16384);

    close(release[1]);
    for (pid_t pid : starters) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::vector<std::string> t = texts_of(traces_ + "/trace_recorder_test." + std::to_string(pid) + ".ztr");
        EXPECT_EQ(t, std::vector<std::string>{"number " + std::to_string(pid)});
    }
    close(hold_fd);
}

// No budget (0) removes nothing; a process recording into ZTRACE_FILE keeps
// no directory's budget.
TEST_F(Budget, NoBudgetAndNamedFilesRemoveNothing)
{
    for (int k = 0; k < 4; ++k)
        old_file("daemon." + std::to_string(1000 + k) + ".ztr", 1, k);
    std::set<std::string> before = names();
    struct Case {
        const char *what;
        std::map<std::string, std::string> env;
    };
    for (const Case &c : {Case{"no budget", {{"ZTRACE_DIR", traces_}, {"ZTRACE_DIR_MAX", "0"}}},
                          Case{"named file", {{"ZTRACE_DIR", traces_}, {"ZTRACE_DIR_MAX", "1"}}}}) {
        SCOPED_TRACE(c.what);
        std::string named = traces_ + "/named.ztr";
        ASSERT_EQ(ztest::run_in_child([&] {
                      for (auto &[k, v] : c.env)
                          setenv(k.c_str(), v.c_str(), 1);
                      if (std::string(c.what) == "named file")
                          setenv("ZTRACE_FILE", named.c_str(), 1);
                      zt_rt_NUM(1);
                  }),
                  0);
        std::set<std::string> after = names();
        EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()));
    }
}

} // namespace
