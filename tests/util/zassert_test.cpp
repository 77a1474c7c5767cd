// Assertions: the report of a failed check, the end by SIGABRT, and the
// allocation-failure path. Every zassert call runs in a child process.
#include <zorvo/errlog.h>
#include <zorvo/talloc.h>
#include <zorvo/util.h>

#include "process.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The facility's line: its group, mnemonic and format around the assertion text.
const std::string kPrefix = "%TAVEL_SYS-ASSERTION_FAILED: Assertion failed: ";
const std::string kHead = "Assertion failed: "; // the assertion text's own head

// Live "zorvo" blocks before zassert and when abort() raises SIGABRT, sent by
// the child's SIGABRT handler. The handler returns, so abort() still ends the
// process by the signal.
struct LiveCounts {
    size_t before = SIZE_MAX;
    size_t at_abort = SIZE_MAX;
};

constinit int g_report_fd = -1;
constinit size_t g_live_before = 0;

void on_abort(int)
{
    LiveCounts c{g_live_before, tracked_alloc_live("zorvo")};
    (void)!write(g_report_fd, &c, sizeof c);
}

struct Ended {
    int status = -1;
    std::string err; // the child's standard error
    LiveCounts live;
    bool live_reported = false;
};

std::string read_all(int fd)
{
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

// Drops the emulator's own report of the signal that ended a child.
std::string without_emulator_lines(const std::string &err)
{
#ifdef ZORVO_TEST_EMULATOR
    std::string out;
    for (auto &line : ztest::lines_of(err)) {
        if (line.rfind("qemu: uncaught target signal", 0) != 0)
            out += line + "\n";
    }
    return out;
#else
    return err;
#endif
}

// Runs `body` in a child whose standard error and live counts come back.
Ended run_child(const std::function<void()> &body)
{
    int err_pipe[2], report_pipe[2];
    EXPECT_EQ(pipe(err_pipe), 0);
    EXPECT_EQ(pipe(report_pipe), 0);
    fflush(stderr);
    int status = ztest::run_in_child([&] {
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        close(err_pipe[0]);
        close(report_pipe[0]);
        dup2(err_pipe[1], STDERR_FILENO);
        close(err_pipe[1]);
        g_report_fd = report_pipe[1];
        g_live_before = tracked_alloc_live("zorvo");
        signal(SIGABRT, on_abort);
        body();
    });
    close(err_pipe[1]);
    close(report_pipe[1]);
    Ended e;
    e.status = status;
    e.err = without_emulator_lines(read_all(err_pipe[0]));
    std::string report = read_all(report_pipe[0]);
    close(err_pipe[0]);
    close(report_pipe[0]);
    if (report.size() == sizeof(LiveCounts)) {
        memcpy(&e.live, report.data(), sizeof e.live);
        e.live_reported = true;
    }
    return e;
}

bool ended_by_abort(int status)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
}

void expect_report(const char *what, const Ended &e, const std::string &text)
{
    EXPECT_TRUE(ended_by_abort(e.status)) << what << ": status " << e.status;
    EXPECT_EQ(e.err, kPrefix + kHead + text + "\n") << what;
    // The buffer is given back before abort().
    EXPECT_TRUE(e.live_reported) << what;
    EXPECT_EQ(e.live.at_abort, e.live.before) << what;
}

TEST(Zassert, ReportsTheCheck)
{
    struct {
        const char *what;
        const char *expr;
        const char *source;
        uint32_t line;
        const char *text;
    } cases[] = {
        {"long form", "str", "infra/zorvo/src/strmisc", 92, "infra/zorvo/src/strmisc:92: \"str\" "},
        {"null source", "str", nullptr, 92, "str"},
        {"empty source", "str", "", 92, "str"},
        {"null expression", nullptr, "infra/zorvo/src/strmisc", 92, "infra/zorvo/src/zassert:29: \"expr\" "},
        {"null expression and source", nullptr, nullptr, 0, "infra/zorvo/src/zassert:29: \"expr\" "},
        {"empty expression", "", "infra/zorvo/src/strmisc", 5, "infra/zorvo/src/strmisc:5: \"\" "},
        {"line 0", "p", "s", 0, "s:0: \"p\" "},
        {"top bit of the line", "p != NULL", "infra/zorvo/src/zmemutil", 0x80000000u,
         "infra/zorvo/src/zmemutil:2147483648: \"p != NULL\" "},
        {"largest line", "p", "s", UINT32_MAX, "s:4294967295: \"p\" "},
        // Texts are copied as they are, never read as formats.
        {"conversions in the texts", "%s%n%x", "infra/%s/%n", 1, "infra/%s/%n:1: \"%s%n%x\" "},
        {"conversions, short form", "%s%n%%", nullptr, 1, "%s%n%%"},
    };
    for (auto c : cases)
        expect_report(c.what, run_child([&] { zassert(c.expr, c.source, c.line); }), c.text);
    // The whole line, spelled out once.
    EXPECT_EQ(run_child([] { zassert("str", nullptr, 0); }).err,
              "%TAVEL_SYS-ASSERTION_FAILED: Assertion failed: Assertion failed: str\n");
}

TEST(Zassert, CutsTheTextAt1023Characters)
{
    // The short form: "Assertion failed: " and 1005 characters just fit.
    std::string fits(1023 - kHead.size(), 'e');
    expect_report("short, just fits", run_child([&] { zassert(fits.c_str(), nullptr, 0); }), fits);
    std::string over = fits + "X";
    expect_report("short, one over", run_child([&] { zassert(over.c_str(), nullptr, 0); }), fits);

    // The long form around the boundary: 997 characters of source leave room
    // for ':7: "x" ' up to its trailing space; one more loses the space.
    std::string src(997, 's');
    expect_report("long, just fits", run_child([&] { zassert("x", src.c_str(), 7); }), src + ":7: \"x\" ");
    std::string src1 = src + "s";
    expect_report("long, one over", run_child([&] { zassert("x", src1.c_str(), 7); }), src1 + ":7: \"x\"");

    // Source and expression far longer than the buffer.
    std::string long_src(2000, 'a'), long_expr(3000, 'b');
    std::string cut = (long_src + ":12: \"" + long_expr + "\" ").substr(0, 1023 - kHead.size());
    ASSERT_EQ(kHead.size() + cut.size(), 1023u);
    expect_report("long, far over", run_child([&] { zassert(long_expr.c_str(), long_src.c_str(), 12); }), cut);
    std::string short_src(10, 'c');
    cut = (short_src + ":12: \"" + long_expr).substr(0, 1023 - kHead.size());
    expect_report("expression far over", run_child([&] { zassert(long_expr.c_str(), short_src.c_str(), 12); }), cut);
}

TEST(Zassert, FromAnotherThread)
{
    Ended e = run_child([] {
        std::thread t([] { zassert("ready", "infra/zorvo/src/strmisc", 40); });
        t.join();
    });
    expect_report("other thread", e, "infra/zorvo/src/strmisc:40: \"ready\" ");
}

TEST(Zassert, MessageDefinition)
{
    const errlog_msgdef &d = msg_TAVEL_SYS_ASSERTION_FAILED;
    EXPECT_STREQ(d.group, "TAVEL_SYS");
    EXPECT_STREQ(d.mnemonic, "ASSERTION_FAILED");
    EXPECT_STREQ(d.format, "Assertion failed: %s");
    ASSERT_NE(d.facility_record, nullptr);
    uint32_t record[3];
    memcpy(record, d.facility_record, sizeof record);
    EXPECT_EQ(record[0], 5000u);
    EXPECT_EQ(record[1], 0u);
    EXPECT_EQ(record[2], 0u);
    EXPECT_EQ(d.value, 1u);
    ASSERT_NE(d.facility_word, nullptr);
    EXPECT_EQ(*d.facility_word, 0u);
    // The facility's storage is writable, and record and word are apart.
    auto *rec = static_cast<uint32_t *>(d.facility_record);
    EXPECT_TRUE(d.facility_word < rec || d.facility_word >= rec + 3);
    rec[2] = 7;
    *d.facility_word = 9;
    EXPECT_EQ(rec[0], 5000u);
    rec[2] = 0;
    *d.facility_word = 0;
}

TEST(Zassert, EmitterSendsTheDefinition)
{
    testing::internal::CaptureStderr();
    int rc = em_tavel_sys_ASSERTION_FAILED("x != 0");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "%TAVEL_SYS-ASSERTION_FAILED: Assertion failed: x != 0\n");
    EXPECT_EQ(rc, 0);

    // The facility's result comes back: a line that cannot be written is -1.
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    close(STDERR_FILENO);
    rc = em_tavel_sys_ASSERTION_FAILED("lost");
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(rc, -1);
}

// Without a buffer there is no error message: only the trace tells, at level 0.
TEST(ZassertTrace, AllocationFailure)
{
    ztest::ChildTraceFile trace;
    Ended e = run_child([&] {
        setenv("ZTRACE_FILE", trace.path().c_str(), 1);
        tracked_alloc_fail_after(0);
        zassert("str", "infra/zorvo/src/strmisc", 92);
    });
    EXPECT_TRUE(ended_by_abort(e.status)) << "status " << e.status;
    EXPECT_EQ(e.err, "");
    EXPECT_TRUE(e.live_reported);
    EXPECT_EQ(e.live.at_abort, e.live.before);

    std::vector<ztest::TracedMessage> messages = ztest::trace_file(trace.path());
    int from_zorvo = 0;
    for (auto &m : messages) {
        EXPECT_NE(m.module, "errlog") << m.text;
        if (m.module != "zorvo")
            continue;
        ++from_zorvo;
        EXPECT_EQ(m.level, 0);
        EXPECT_EQ(m.catalogue, 0);
        EXPECT_EQ(m.index, 0);
        EXPECT_EQ(m.text, "Failed to allocate error msg buffer for assertion failure.");
    }
    EXPECT_EQ(from_zorvo, 1);
}

} // namespace
