// The recorder in a process whose limits or descriptors are not the usual
// ones: it records what it can, never ends the process, and nothing else that
// the process does spoils the file.
#include "open_stand_in.h"
#include "process.h"
#include "recorder_fixture.h"
#include "ztrace_rt.h"
#include "ztr_file.h"

#include <zorvo/errlog.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Set in a recording child: its file system has no fallocate(), as some
// network and user-space file systems have none.
std::atomic<bool> g_no_fallocate{false};

using FallocateFn = int (*)(int, int, off_t, off_t);

} // namespace

// Exported so that the recorder's call binds here, and named by its symbol:
// on a 32-bit target the headers give fallocate with a 64-bit off_t another
// name. Refuses while g_no_fallocate is set; passes the call on to the C
// library's own of that name otherwise, looked up when the program starts:
// the recorder may size its file in a signal handler, where dlsym must not run.
#define FALLOCATE_STAND_IN(fn, name)                                                                    \
    const FallocateFn real_##fn = reinterpret_cast<FallocateFn>(dlsym(RTLD_NEXT, name));                 \
    extern "C" __attribute__((visibility("default"))) int fn(int, int, off_t, off_t) noexcept __asm__(name); \
    extern "C" int fn(int fd, int mode, off_t offset, off_t len) noexcept                               \
    {                                                                                                  \
        if (g_no_fallocate.load(std::memory_order_relaxed)) {                                          \
            errno = EOPNOTSUPP;                                                                        \
            return -1;                                                                                 \
        }                                                                                              \
        return real_##fn(fd, mode, offset, len);                                                       \
    }

#if __SIZEOF_LONG__ == 8
FALLOCATE_STAND_IN(stand_in_fallocate, "fallocate")
#endif
FALLOCATE_STAND_IN(stand_in_fallocate64, "fallocate64")

namespace {

using Limits = ztest::RecorderTest;

void limit_file_size(rlim_t bytes)
{
    struct rlimit limit = {bytes, bytes};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

// A file size limit below the trace's size: sizing the file must not end the
// process with SIGXFSZ; it records nothing. A limit that the file fits in
// records as usual.
TEST_F(Limits, FileSizeLimit)
{
    int status = record(
        [] {
            limit_file_size(rlim_t{1} << 20);
            zt_rt_TEXT("below the limit");
            zt_rt_NUM(1);
        },
        {{"ZTRACE_SIZE", "4"}});
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    status = record(
        [] {
            limit_file_size(rlim_t{1} << 20);
            zt_rt_TEXT("at the limit");
        },
        {{"ZTRACE_SIZE", "1"}});
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(texts(), std::vector<std::string>{"text at the limit"});
}

// On a file system without fallocate() what the recorder uses must still have
// its blocks: in a sparse file, the first record in a block that the full disk
// cannot give ends the process with SIGBUS. The header's first page and the
// chunk recorded into are written out; the rest of the file stays a hole.
TEST_F(Limits, FileSystemWithoutFallocate)
{
    int status = record(
        [] {
            g_no_fallocate.store(true);
            zt_rt_TEXT("recorded");
        },
        {{"ZTRACE_SIZE", "1"}});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(texts(), std::vector<std::string>{"text recorded"});
    struct stat st = {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    long long allocated = static_cast<long long>(st.st_blocks) * 512;
    EXPECT_GE(allocated, 4096 + 16384);
    EXPECT_LT(allocated, st.st_size);
}

// A process started with a standard stream closed: the trace file must not
// take the stream's number, or whatever the process writes to the stream
// (here the error log's lines on standard error) overwrites the file.
TEST_F(Limits, StandardStreamClosedAtStart)
{
    struct Case {
        int closed;
        const char *what;
    };
    for (Case c : {Case{STDERR_FILENO, "error log"}, Case{STDOUT_FILENO, "own output"}}) {
        SCOPED_TRACE(c.what);
        int status = record([c] {
            close(c.closed);
            zt_rt_TEXT("first");
            ERRLOG_DEFINE(msg_LINE, "LIMITS", "LINE", "%s");
            errlog_emit(&msg_LINE, "a line for standard error");
            static const char kOwn[] = "a line of the process's own output\n";
            ssize_t ignored = write(STDOUT_FILENO, kOwn, sizeof kOwn - 1);
            (void)ignored;
            zt_rt_TEXT("last");
        });
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(texts(),
                  (std::vector<std::string>{"text first", "%LIMITS-LINE: a line for standard error", "text last"}));
    }
}

// A library's catalogue first used while the process has no descriptor free:
// the recorder cannot open the library's file to copy its catalogues then, and
// must do so later rather than leave that catalogue's messages, the ones of
// that moment included, without their texts in the trace.
TEST_F(Limits, CatalogueFirstSeenWithoutADescriptorFree)
{
    std::string err = dir_ + "/stderr";
    int status = record([&] {
        ztest::stderr_to(err);
        zt_rt_TEXT("first");
        ERRLOG_DEFINE(msg_LINE, "LIMITS", "LINE", "%s");
        int lowest = dup(0);
        close(lowest);
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        rlim_t usual = limit.rlim_cur;
        limit.rlim_cur = static_cast<rlim_t>(lowest);
        setrlimit(RLIMIT_NOFILE, &limit);
        errlog_emit(&msg_LINE, "out of descriptors");
        limit.rlim_cur = usual;
        setrlimit(RLIMIT_NOFILE, &limit);
        errlog_emit(&msg_LINE, "afterwards");
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(texts(), (std::vector<std::string>{"text first", "%LIMITS-LINE: out of descriptors",
                                                 "%LIMITS-LINE: afterwards"}));
    ztr_file_header h = {};
    int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    close(fd);
    EXPECT_EQ(h.copy_failed, 0u);
    EXPECT_GE(h.copy_used, 2 * ZTR_COPY_ALIGN); // the program's catalogues, and the library's
}

// A level-0 message tells why the process ends: one that the trace cannot
// take, here for want of a descriptor for the file, goes to standard error as
// one line in the error log's form, with the values it has. Messages of other
// levels do not.
TEST_F(Limits, Level0MessageThatCannotBeRecordedGoesToStandardError)
{
    std::string err = dir_ + "/stderr";
    int status = record([&] {
        ztest::stderr_to(err);
        int lowest = dup(0);
        close(lowest);
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest);
        setrlimit(RLIMIT_NOFILE, &limit);
        zt_rt_ERROR(3);
        zt_rt_FATAL("no \"file\"\n");
        zt_rt_FATAL(nullptr);
        zt_rt_FATAL_NUM_TEXT(-1, "Too many open files");
        zt_rt_FATAL_WIDE(UINT64_MAX, 24);
        zt_rt_FATAL_THREE("a", "b", "c");
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ztest::file_text(err), "%ZTRACE-UNRECORDED: catalogue 9 message 16: \"no \\\"file\\\"\\x0a\"\n"
                                     "%ZTRACE-UNRECORDED: catalogue 9 message 16: (null)\n"
                                     "%ZTRACE-UNRECORDED: catalogue 9 message 21: 0xffffffff, \"Too many open files\"\n"
                                     "%ZTRACE-UNRECORDED: catalogue 9 message 22: 0xffffffffffffffff, 24\n"
                                     "%ZTRACE-UNRECORDED: catalogue 9 message 23 (values not shown)\n");
}

// The trace files in `dir`, by name.
std::vector<std::string> trace_files(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strstr(e->d_name, ".ztr"))
                out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The name the recorder gives its file in ZTRACE_DIR.
std::string own_name(pid_t pid)
{
    return "trace_recorder_test." + std::to_string(pid) + ".ztr";
}

// An error on the first name of the recorder's own making that every other
// name would meet too (no descriptor free, a quota, a directory we may not
// write) ends the search at once; one that is about what is at that name
// (another user's file, a link) sends the trace to the next name.
TEST_F(Limits, ErrorsEveryNameWouldMeetEndTheSearch)
{
    struct Case {
        const char *what;
        int error;
        bool file_there; // a file is at the first name
        bool moves;      // the trace goes to the next name
    };
    const Case cases[] = {
        {"no descriptor free", EMFILE, false, false},
        {"none free in the system", ENFILE, false, false},
        {"over quota", EDQUOT, false, false},
        {"full", ENOSPC, false, false},
        {"a directory we may not write", EACCES, false, false},
        {"another user's file", EACCES, true, true},
        {"a link", ELOOP, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string err = dir_ + "/stderr";
        int status = ztest::run_in_child([&] {
            unsetenv("ZTRACE_FILE");
            setenv("ZTRACE_DIR", dir_.c_str(), 1);
            ztest::stderr_to(err);
            if (c.file_there)
                close(open((dir_ + "/" + own_name(getpid())).c_str(), O_CREAT | O_WRONLY, 0644));
            ztest::g_trace_opens.count = 0;
            ztest::g_trace_opens.fail_first_name = c.error;
            zt_rt_TEXT("recorded");
            _exit(ztest::g_trace_opens.count.load() < 100 ? ztest::g_trace_opens.count.load() : 100);
        });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        std::vector<std::string> files = trace_files(dir_);
        if (c.moves) {
            EXPECT_EQ(WEXITSTATUS(status), 2) << "names opened";
            EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                                    [](const std::string &f) { return f.find("-1.ztr") != std::string::npos; }))
                << files.size() << " files";
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 1) << "names opened";
            EXPECT_EQ(files.size(), c.file_there ? 1u : 0u);
        }
        for (const std::string &f : files)
            unlink((dir_ + "/" + f).c_str());
    }
}

// The address space left to a process: what it uses now, and `more` bytes.
// An emulator that keeps the limit for itself (qemu's user mode does) gets its
// guest's space taken up instead, but for `more` bytes in pieces of 1 MiB.
void limit_address_space(size_t more)
{
    FILE *f = fopen("/proc/self/status", "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    unsigned long long kib = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmSize: %llu kB", &kib) == 1)
            break;
    fclose(f);
    ASSERT_NE(kib, 0u);
    struct rlimit limit = {static_cast<rlim_t>(kib * 1024 + more), RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
    auto reserve = [](size_t size) {
        return mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    };
    constexpr size_t kProbe = size_t{256} << 20, kPiece = size_t{1} << 20;
    void *probe = reserve(kProbe);
    if (probe == MAP_FAILED)
        return;
    munmap(probe, kProbe);
    for (size_t size = size_t{1} << 30; size > kPiece; size >>= 1)
        while (reserve(size) != MAP_FAILED) {
        }
    std::vector<void *> pieces;
    pieces.reserve(more / kPiece);
    for (void *p; (p = reserve(kPiece)) != MAP_FAILED;)
        if (pieces.size() < more / kPiece)
            pieces.push_back(p);
    for (void *p : pieces)
        munmap(p, kPiece);
}

// A trace file made and sized but that cannot be mapped (the address space
// is used up) is removed, not left as a file that was never set up. A file
// that was there before, named by ZTRACE_FILE, is left (empty).
TEST_F(Limits, FileThatCannotBeMapped)
{
    struct Case {
        const char *what;
        bool named;      // ZTRACE_FILE, else a name of the recorder's own in ZTRACE_DIR
        bool was_there;
    };
    for (Case c : {Case{"own name", false, false}, Case{"ZTRACE_FILE made", true, false},
                   Case{"ZTRACE_FILE that was there", true, true}}) {
        SCOPED_TRACE(c.what);
        if (c.was_there)
            close(open(file_.c_str(), O_CREAT | O_WRONLY, 0644));
        int status = ztest::run_in_child([&] {
            if (c.named) {
                setenv("ZTRACE_FILE", file_.c_str(), 1);
            } else {
                unsetenv("ZTRACE_FILE");
                setenv("ZTRACE_DIR", dir_.c_str(), 1);
            }
            setenv("ZTRACE_SIZE", "256", 1);
            limit_address_space(size_t{32} << 20);
            zt_rt_TEXT("not recorded");
            _exit(ztest::g_trace_opens.count.load() > 0 ? 0 : 3);
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::vector<std::string> files = trace_files(dir_);
        if (c.was_there)
            EXPECT_EQ(files, std::vector<std::string>{"trace.ztr"});
        else
            EXPECT_EQ(files, std::vector<std::string>{});
        for (const std::string &f : files)
            unlink((dir_ + "/" + f).c_str());
    }
}

} // namespace
