// The default trace directory, which processes of every user share. Each case
// runs in a mount namespace of its own with a /tmp of its own: the real
// /tmp/ztrace is never touched, and cases run in parallel.
#include "open_stand_in.h"
#include "recorder_fixture.h"
#include "ztrace_rt.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using DefaultTraceDir = ztest::RecorderTest;

// The second user of these cases, as owner of what is found and as recorder. It has to differ from
// 0, because a recorder changes its ids only for a nonzero uid.
constexpr uid_t kOther = 65534;
constexpr unsigned kMessages = 10;

// The decoded form of what one recorder emits, in order: zt_rt_TEXT_NUM("child", 3) comes back as
// "text child number 3".
std::vector<std::string> numbered(unsigned n)
{
    std::vector<std::string> v;
    for (unsigned i = 0; i < n; ++i)
        v.push_back("text child number " + std::to_string(i));
    return v;
}

// Names come in readdir's order, unsorted. A directory that cannot be opened gives the same empty
// list as an empty one.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// What is at /tmp/ztrace before the first recorder runs.
enum class Found { kNothing, kDir, kLinkToDir };

struct Case {
    const char *name;
    Found found;
    mode_t mode;  // of the directory found (the link's target for a link)
    uid_t owner;  // of the directory or the link
    mode_t umask; // of the recorders
    // At most four, the size of the arrays in Report.
    std::vector<uid_t> recorders; // run one after the other
    bool records;
    mode_t mode_after; // of /tmp/ztrace; 0 for a link
};

// The namespace holder's report to the test.
struct Report {
    // Set when the namespace could not be set up; the other fields are then still zero.
    int skipped;
    pid_t recorders[4];
    int status[4];
};

TEST_F(DefaultTraceDir, SharedSafelyOrNotUsed)
{
    const Case cases[] = {
        {"made under umask 022, then a second user", Found::kNothing, 0, 0, 022, {0, kOther}, true, 01777},
        {"made under umask 0", Found::kNothing, 0, 0, 0, {kOther}, true, 01777},
        {"root's, 01777", Found::kDir, 01777, 0, 022, {0, kOther}, true, 01777},
        {"root's own, 0700, stays private", Found::kDir, 0700, 0, 022, {0}, true, 0700},
        {"a link another user planted", Found::kLinkToDir, 01777, kOther, 022, {0, kOther}, false, 0},
        {"another user's directory", Found::kDir, 0755, kOther, 022, {0}, false, 0755},
        {"another user's directory, 01777", Found::kDir, 01777, kOther, 022, {0}, false, 01777},
        // As an earlier recorder left it under umask 0: its owner makes it sticky.
        {"root's, 0777, for root", Found::kDir, 0777, 0, 022, {0, kOther}, true, 01777},
        {"root's, 0777, for another user", Found::kDir, 0777, 0, 022, {kOther}, false, 0777},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.recorders.size(), 4u);
        // The report goes from holder to test; the gate keeps the holder, and with it the
        // namespace, alive until the test has looked.
        int report[2], gate[2];
        ASSERT_EQ(pipe(report), 0);
        ASSERT_EQ(pipe(gate), 0);
        pid_t holder = fork();
        if (holder == 0) {
            close(report[0]);
            close(gate[1]);
            Report r = {};
            // The order matters: unshare comes first so that the real namespace keeps its
            // propagation settings, and private propagation comes before the tmpfs so that this
            // mount cannot spread outside.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
                r.skipped = 1;
                (void)!write(report[1], &r, sizeof r);
                _exit(0);
            }
            if (c.found == Found::kDir) {
                // The umask would cut the mode given to mkdir, so chmod sets the exact bits.
                if (mkdir("/tmp/ztrace", 0) != 0 || chown("/tmp/ztrace", c.owner, c.owner) != 0 ||
                    chmod("/tmp/ztrace", c.mode) != 0)
                    _exit(2);
            } else if (c.found == Found::kLinkToDir) {
                // lchown changes the link itself; chown would follow it and give away the target,
                // which stays with the holder's user.
                if (mkdir("/tmp/elsewhere", 0) != 0 || chmod("/tmp/elsewhere", c.mode) != 0 ||
                    symlink("/tmp/elsewhere", "/tmp/ztrace") != 0 || lchown("/tmp/ztrace", c.owner, c.owner) != 0)
                    _exit(2);
            }
            for (size_t i = 0; i < c.recorders.size(); ++i) {
                r.recorders[i] = fork();
                if (r.recorders[i] == 0) {
                    // Environment, umask and ids must be in place before the first emit, which
                    // sets the trace file up.
                    unsetenv("ZTRACE_FILE");
                    unsetenv("ZTRACE_DIR");
                    umask(c.umask);
                    uid_t u = c.recorders[i];
                    // Group before user: once uid 0 is given up, the process may no longer change
                    // its gid.
                    if (u != 0 && (setresgid(u, u, u) != 0 || setresuid(u, u, u) != 0))
                        _exit(3);
                    for (unsigned k = 0; k < kMessages; ++k)
                        zt_rt_TEXT_NUM("child", k);
                    _exit(0);
                }
                waitpid(r.recorders[i], &r.status[i], 0);
            }
            (void)!write(report[1], &r, sizeof r);
            char go;
            (void)!read(gate[0], &go, 1); // while the test looks into this /tmp
            _exit(0);
        }
        // With the test's copy of the write end closed, a holder that exits early gives end of
        // file here instead of a read that blocks forever.
        close(report[1]);
        close(gate[0]);
        Report r = {};
        ssize_t got = read(report[0], &r, sizeof r);
        close(report[0]);
        if (got == static_cast<ssize_t>(sizeof r) && !r.skipped) {
            // The holder's root link shows its private /tmp from outside the namespace. Only
            // mounts were unshared, so the pids it reports are also valid here.
            std::string tmp = "/proc/" + std::to_string(holder) + "/root/tmp";
            struct stat st = {};
            ASSERT_EQ(lstat((tmp + "/ztrace").c_str(), &st), 0);
            if (c.mode_after != 0) {
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                // The mask drops the file type but keeps the sticky bit, so 0777 and 01777 compare
                // as different.
                EXPECT_EQ(st.st_mode & 07777, c.mode_after) << std::oct << "mode 0" << (st.st_mode & 07777);
            } else {
                EXPECT_TRUE(S_ISLNK(st.st_mode));
                EXPECT_EQ(entries(tmp + "/elsewhere"), std::vector<std::string>{});
            }
            for (size_t i = 0; i < c.recorders.size(); ++i) {
                SCOPED_TRACE("recorder of uid " + std::to_string(c.recorders[i]));
                // A recorder that may not use the directory must still exit normally; a failed
                // change of ids shows here as exit code 3.
                EXPECT_EQ(r.status[i], 0);
                std::string file =
                    tmp + "/ztrace/trace_recorder_test." + std::to_string(r.recorders[i]) + ".ztr";
                if (c.records) {
                    EXPECT_EQ(texts_of(file), numbered(kMessages));
                } else if (c.mode_after != 0) {
                    // Not checked for a link: its absolute target would resolve in the test's own
                    // /tmp, so the listing of the target above covers that case.
                    EXPECT_NE(access(file.c_str(), F_OK), 0) << file << " was made";
                }
            }
        }
        (void)!write(gate[1], "x", 1);
        close(gate[1]);
        int status = -1;
        waitpid(holder, &status, 0);
        // Checked only after the holder is reaped, so that a failed set-up can show its exit
        // status.
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof r)) << "holder status " << status;
        if (r.skipped) {
            GTEST_SKIP() << "no mount namespace of our own here";
        }
        EXPECT_EQ(status, 0);
    }
}

// The default directory swapped for a link to another between the recorder's
// check of it and the open of its file: the file is made in the directory
// that was checked.
void swap_default_dir()
{
    if (rename("/tmp/ztrace", "/tmp/checked") != 0 || mkdir("/tmp/elsewhere", 01777) != 0 ||
        symlink("/tmp/elsewhere", "/tmp/ztrace") != 0)
        _exit(4);
}

TEST_F(DefaultTraceDir, FileOpenedInTheDirectoryChecked)
{
    pid_t holder = fork();
    if (holder == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
            _exit(77);
        pid_t recorder = fork();
        if (recorder == 0) {
            unsetenv("ZTRACE_FILE");
            unsetenv("ZTRACE_DIR");
            ztest::g_trace_opens.before_first = swap_default_dir;
            zt_rt_TEXT("recorded");
            _exit(0);
        }
        int status = -1;
        waitpid(recorder, &status, 0);
        if (status != 0)
            _exit(5);
        std::string name = "trace_recorder_test." + std::to_string(recorder) + ".ztr";
        struct stat st = {};
        if (!entries("/tmp/elsewhere").empty())
            _exit(6);
        _exit(stat(("/tmp/checked/" + name).c_str(), &st) == 0 && st.st_size > 0 ? 0 : 7);
    }
    int status = -1;
    waitpid(holder, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace of our own here";
    // 6: the file went where the link leads; 7: it is not in the directory checked.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
