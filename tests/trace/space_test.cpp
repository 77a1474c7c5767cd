// What a trace file costs the file system: blocks only for what the process
// wrote, and a file system that runs out of blocks ends no process.
#include "recorder_fixture.h"
#include "ztrace_rt.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <zorvo/trace.h>

namespace {

constexpr long long kPage = 4096, kChunk = 16384;
// A small process's header: the fixed fields with the first catalogue slots
// and level words, and the first module and object slots.
constexpr long long kHeaderPages = 2 * kPage;

long long allocated(const std::string &path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
}

class Space : public ztest::RecorderTest {
protected:
    void SetUp() override
    {
        RecorderTest::SetUp();
        // The board keeps its traces in RAM: on tmpfs where the machine has one.
        struct statfs fs = {};
        char tmpl[] = "/dev/shm/ztrace-space-XXXXXX";
        if (statfs("/dev/shm", &fs) == 0 && fs.f_type == 0x01021994 && mkdtemp(tmpl)) {
            shm_ = tmpl;
            file_ = shm_ + "/trace.ztr";
        }
    }
    void TearDown() override
    {
        if (!shm_.empty())
            (void)!system(("rm -rf '" + shm_ + "'").c_str());
        RecorderTest::TearDown();
    }
    std::string shm_;
};

// A small daemon's start: messages from a few catalogues and modules, on one
// thread or several. Its file holds the header pages its tables use, one
// chunk per thread that traced and a page of catalogue copies per object
// (the test's program and the library), not the 4 MiB it may grow to.
TEST_F(Space, IdleProcessHoldsItsHeaderAndAChunkPerThread)
{
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        unlink(file_.c_str());
        ASSERT_EQ(record([threads] {
                      libzorvo_trace_init();
                      for (unsigned i = 0; i < 20; ++i)
                          zt_rt_NUM(i);
                      for (unsigned t = 1; t < threads; ++t)
                          std::thread([t] { zt_rt_TEXT_NUM("thread", t); }).join();
                  }),
                  0);
        EXPECT_EQ(texts().size(), 20 + threads - 1);
        long long bytes = allocated(file_);
        EXPECT_LE(bytes, kHeaderPages + threads * kChunk + 2 * kPage);
        EXPECT_GE(bytes, kPage + threads * kChunk);
    }
}

// A file system that cannot give a chunk its blocks: the chunk is never
// written (a store there would end the process with SIGBUS), the reserved
// chunks are reused, and every message is recorded, overwritten or dropped,
// each counted. The file system is a tmpfs of a few pages in a mount
// namespace of the test's own.
TEST_F(Space, FullFileSystemCountsLossesInsteadOfSigbus)
{
    struct Case {
        const char *what;
        unsigned kib;       // the tmpfs's size
        unsigned messages;
        unsigned max_recorded;
    };
    const std::string mnt = dir_ + "/mnt", copy = dir_ + "/copy.ztr", status_file = dir_ + "/status";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    constexpr unsigned kPerChunk = (kChunk - 40) / 32; // 32-byte records
    for (Case c : {Case{"header only", 16, 500, 0}, Case{"two chunks", 48, 3000, 2 * kPerChunk}}) {
        SCOPED_TRACE(c.what);
        unlink(copy.c_str());
        int ns = ztest::run_in_child([&] {
            uid_t uid = getuid();
            gid_t gid = getgid();
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                _exit(77);
            auto put = [](const char *path, const std::string &text) {
                int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
                bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                if (fd >= 0)
                    close(fd);
                return ok;
            };
            std::string opts = "size=" + std::to_string(c.kib) + "k";
            if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("ztrace-test", mnt.c_str(), "tmpfs", 0, opts.c_str()) != 0)
                _exit(77);
            std::string trace = mnt + "/trace.ztr";
            int status = ztest::run_in_child([&] {
                setenv("ZTRACE_FILE", trace.c_str(), 1);
                setenv("ZTRACE_SIZE", "1", 1);
                for (unsigned i = 0; i < c.messages; ++i)
                    zt_rt_NUM(i);
            });
            // Out of the namespace's tmpfs, for the test to decode.
            std::string cmd = "cp '" + trace + "' '" + copy + "'";
            bool copied = system(cmd.c_str()) == 0;
            put(status_file.c_str(), std::to_string(status));
            _exit(copied ? 0 : 1);
        });
        if (WIFEXITED(ns) && WEXITSTATUS(ns) == 77)
            GTEST_SKIP() << "this machine refuses a user and mount namespace with a tmpfs of its own";
        ASSERT_TRUE(WIFEXITED(ns) && WEXITSTATUS(ns) == 0) << ns;
        int status = std::stoi(ztest::file_text(status_file));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "recording process ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        file_ = copy;
        ztest::ToolResult r = decode();
        ASSERT_EQ(r.status, 0) << r.err;
        size_t recorded = ztest::lines_of(r.out).size();
        ztest::Losses l = ztest::losses_of(r.err);
        EXPECT_LE(recorded, c.max_recorded);
        EXPECT_EQ(recorded + l.dropped + l.overwritten, c.messages) << r.err;
        if (c.max_recorded > 0) {
            EXPECT_GT(recorded, 0u);
        }
    }
}

} // namespace
