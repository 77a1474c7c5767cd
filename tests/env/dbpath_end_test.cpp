// The cases that end the process, each in a child whose level-0 message is
// decoded from its trace after it ended, and destinations too small for
// their paths.
#include <zorvo/env.h>
#include <zorvo/location.h>

#include "dbpath_support.h"
#include "process.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace dbtest;

// `status` is a wait status, not an exit code, and has to be taken apart with the W macros.
struct Ended {
    int status = -1;
    std::string err;                   // the child's standard error
    std::vector<TracedMessage> trace; // its database path messages
};

// The calls under test abort, so they run in a child and the parent judges what is left: the wait
// status, the standard error and the trace file.
class DbPathEnd : public DbPath {
protected:
    // Runs `body` in a child that records into a trace file of its own.
    Ended run_child(const std::function<void()> &body)
    {
        // The fixture has one trace file for all its children; without this a case would also see
        // the messages of the one before.
        trace_.clear();
        // Limit and variable are set inside the child, so the parent keeps its own. The core limit
        // of 0 keeps the intended aborts from leaving core files, and the trace file is named
        // before `body` runs so that its messages go there.
        ztest::ToolResult r = ztest::run_captured([&] {
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            setenv("ZTRACE_FILE", trace_.path().c_str(), 1);
            body();
        });
        Ended e;
        e.status = r.status;
        e.err = r.err;
        // Read only once the child has ended, so its last message, the one traced before the
        // abort, is included.
        e.trace = dbpath_messages(ztest::trace_file(trace_.path()));
        return e;
    }

    ztest::ChildTraceFile trace_;
};

// Only SIGABRT counts: a child that returns normally or dies of a bad memory access fails the
// case.
bool ended_by_abort(int status)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
}

TEST_F(DbPathEnd, IncompleteEnvironmentEndsTheProcess)
{
    // Message 29 of the overflow case has the same text, so only the index tells which function
    // gave up.
    const TracedMessage no_bay = msg(17, "Failure to detect ENV_ZORVO_BAY_LOCAL!!");
    struct {
        const char *what;
        Env env;
        // The first two calls pass a null destination of size 0: the missing bay has to end the
        // process before anything is written.
        std::function<void()> call;
        std::vector<TracedMessage> trace;
    } cases[] = {
        {"no local bay", {{"ZORVO_TDLDB_PATH", "/d"}}, [] { env_tdl_database_path("cfg", nullptr, 0); }, {no_bay}},
        {"no local bay, root request", {}, [] { env_tdl_database_path(nullptr, nullptr, 0); }, {no_bay}},
        {"huge pages without their root",
         {{"ZORVO_BAY_LOCAL", "bay2"}, {"DB_HUGETLB", ""}, {"ZORVO_TDLDB_HUGETLBFS_OVERFLOW_PATH", "/o"}},
         [] {
             char buf[64];
             // DB_HUGETLB is set but empty, and that is enough to send this call to the huge page
             // path. The overflow root alone does not complete the setup, so the process ends with
             // message 18.
             env_tdl_database_path("cfg", buf, sizeof buf);
         },
         {msg(19, "Constructing hugetlbfs db path for cfg (bay bay2)"),
          msg(20, "Checking for custom hugetlbfs db root path: ZORVO_TDLDB_HUGETLBFS_PATH"), msg(21, "No hugetlbfs db"),
          msg(18, "Wrong setup of hugetlbfs db related environment vars !!")}},
        {"overflow without local bay",
         {{"DB_HUGETLB", ""}, {"ZORVO_TDLDB_HUGETLBFS_PATH", "/h"}, {"ZORVO_TDLDB_HUGETLBFS_OVERFLOW_PATH", "/o"}},
         [] {
             char buf[64];
             // Both roots are present here, which leaves the missing local bay as the only reason
             // to end.
             env_tdl_database_hugedb_overflow_path("cfg", buf, sizeof buf);
         },
         {msg(29, "Failure to detect ENV_ZORVO_BAY_LOCAL!!")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_env(c.env);
        Ended e = run_child(c.call);
        EXPECT_TRUE(ended_by_abort(e.status)) << "status " << e.status;
        EXPECT_EQ(e.trace, c.trace);
        // back() on an empty vector is undefined, so the test stops here if the child traced
        // nothing.
        ASSERT_FALSE(e.trace.empty());
        EXPECT_EQ(e.trace.back().level, 0);
    }
}

// A null bay or location is the caller's fault: the process ends through
// zassert before any path is written.
TEST_F(DbPathEnd, NullBayOrLocationIsAssertion)
{
    // With these variables set, the null argument is the only thing wrong in each call, and an
    // abort cannot come from an incomplete environment.
    set_env({{"ZORVO_RAMFS_DIR", "/r"},
             {"ZORVO_TDLDB_HUGETLBFS_PATH", "/h"},
             {"ZORVO_TDLDB_HUGETLBFS_OVERFLOW_PATH", "/o"}});
    struct {
        const char *what;
        // A plain function pointer is enough because these lambdas capture nothing.
        char *(*call)(char *, uint32_t);
        // The asserted expression as the source spells it; renaming the parameter there changes
        // the message and fails the case.
        const char *check;
    } cases[] = {
        {"bay-based", [](char *b, uint32_t n) { return env_tdl_database_path_for_bay("cfg", nullptr, b, n); },
         "bay != NULL"},
        {"bay-based root", [](char *b, uint32_t n) { return env_tdl_database_path_for_bay(nullptr, nullptr, b, n); },
         "bay != NULL"},
        {"huge pages", [](char *b, uint32_t n) { return env_tdl_database_hugetlbfs_path_for_bay("cfg", nullptr, b, n); },
         "bay != NULL"},
        {"overflow",
         [](char *b, uint32_t n) { return env_tdl_database_hugedb_overflow_path_for_bay("cfg", nullptr, b, n); },
         "bay != NULL"},
        {"location", [](char *b, uint32_t n) { return env_tdl_database_path_for_loc("cfg", nullptr, b, n); },
         "loc != NULL"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        Dest d;
        Ended e = run_child([&] { c.call(d.buf, sizeof d.buf); });
        EXPECT_TRUE(ended_by_abort(e.status)) << "status " << e.status;
        // The text stops in the middle of the file name, so the assertion may sit in any source
        // file whose name starts with dbpath_.
        EXPECT_NE(e.err.find("%TAVEL_SYS-ASSERTION_FAILED: Assertion failed: Assertion failed: infra/zorvo/src/dbpath_"),
                  std::string::npos)
            << e.err;
        EXPECT_NE(e.err.find(std::string("\"") + c.check + "\" "), std::string::npos) << e.err;
        // Not even the "Constructing database path" message may appear: the argument is checked
        // before anything is traced.
        EXPECT_EQ(e.trace, std::vector<TracedMessage>{});
    }
}

// Paths are cut to size - 1 characters and returned as if complete; a size of
// 0 writes nothing.
TEST_F(DbPath, DestinationTooSmall)
{
    // Traced as cc1.0. The location lambdas hold it by reference, so it must live as long as the
    // table.
    zorvo_location cc{2, 1, 0};
    struct {
        const char *what;
        Env env;
        std::function<char *(char *, uint32_t)> call;
        // The size the call is told, not that of the real buffer. /tmp/db/bay0/cfg has 16
        // characters: 17 holds it with its terminator, 16 loses the g.
        uint32_t size;
        const char *path;
        // The location's text is bound by the same size: cc1.0 needs 6 bytes, so it shows with
        // size 10 and becomes "failed" with sizes 4 and 0.
        TracedMessage shows; // a message that the cut shows in; index -1: none
    } cases[] = {
        {"bay-based", {}, [](char *b, uint32_t n) { return env_tdl_database_path_for_bay("cfg", "bay0", b, n); }, 8,
         "/tmp/db", {}},
        {"bay-based, one character", {}, [](char *b, uint32_t n) { return env_tdl_database_path_for_bay("cfg", "bay0", b, n); },
         1, "", {}},
        {"bay-based, nothing", {}, [](char *b, uint32_t n) { return env_tdl_database_path_for_bay("cfg", "bay0", b, n); },
         0, kUntouched, {}},
        {"bay-based, one short", {}, [](char *b, uint32_t n) { return env_tdl_database_path_for_bay("cfg", "bay0", b, n); },
         16, "/tmp/db/bay0/cf", {}},
        {"bay-based, just fits", {}, [](char *b, uint32_t n) { return env_tdl_database_path_for_bay("cfg", "bay0", b, n); },
         17, "/tmp/db/bay0/cfg", {}},
        {"local bay", {{"ZORVO_BAY_LOCAL", "bay2"}}, [](char *b, uint32_t n) { return env_tdl_database_path("cfg", b, n); },
         9, "/tmp/db/", {}},
        {"location", {{"ZORVO_RAMFS_DIR", "/r"}},
         [&](char *b, uint32_t n) { return env_tdl_database_path_for_loc("cfg", &cc, b, n); }, 10, "/r/cc/tdl",
         msg(3, "Constructing database path for cfg (loc: cc1.0)")},
        // Too small for the location's text as well.
        {"location, short", {{"ZORVO_RAMFS_DIR", "/r"}},
         [&](char *b, uint32_t n) { return env_tdl_database_path_for_loc("cfg", &cc, b, n); }, 4, "/r/",
         msg(3, "Constructing database path for cfg (loc: failed)")},
        {"location, nothing", {{"ZORVO_RAMFS_DIR", "/r"}},
         [&](char *b, uint32_t n) { return env_tdl_database_path_for_loc("cfg", &cc, b, n); }, 0, kUntouched,
         msg(3, "Constructing database path for cfg (loc: failed)")},
        {"location, dynamic", {{"ZORVO_RAMFS_DIR", "/r"}, {"DYNAMIC_TEST_LAUNCH", "1"}},
         [&](char *b, uint32_t n) { return env_tdl_database_path_for_loc("cfg", &cc, b, n); }, 12, "/r/cc/slot1", {}},
        {"huge pages", {{"ZORVO_TDLDB_HUGETLBFS_PATH", "/h"}},
         [](char *b, uint32_t n) { return env_tdl_database_hugetlbfs_path_for_bay("cfg", "bay0", b, n); }, 5, "/h/b",
         msg(23, "hugetlbfs db path: /h/b")},
        {"huge pages, nothing", {{"ZORVO_TDLDB_HUGETLBFS_PATH", "/h"}},
         [](char *b, uint32_t n) { return env_tdl_database_hugetlbfs_path_for_bay("cfg", "bay0", b, n); }, 0,
         kUntouched, msg(23, "hugetlbfs db path: ")},
        {"overflow", {{"ZORVO_TDLDB_HUGETLBFS_OVERFLOW_PATH", "/o"}},
         [](char *b, uint32_t n) { return env_tdl_database_hugedb_overflow_path_for_baynum(nullptr, 12, b, n); }, 5,
         "/o/1", msg(28, "hugetlbfs db overflow path: /o/1")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_env(c.env);
        Dest d;
        ztest::TraceMark mark;
        // The destination is returned even when the path was cut or, with size 0, not written at
        // all; the result does not tell a caller that something is missing.
        EXPECT_EQ(c.call(d.buf, c.size), d.buf);
        EXPECT_STREQ(d.buf, c.path);
        // Nothing past the cut: the rest of the mark stays.
        if (c.size > 0 && c.size <= strlen(kUntouched)) {
            // The terminator takes byte size - 1 at the latest, so the mark must be intact from
            // byte `size` on: with size 8, /tmp/db fills bytes 0 to 6, the terminator is byte 7
            // and the mark goes on at byte 8.
            EXPECT_STREQ(d.buf + c.size, kUntouched + c.size);
        }
        if (c.shows.index >= 0) {
            std::vector<TracedMessage> m = dbpath_messages(mark.since());
            // Searched for rather than compared as a whole, since the call traces other messages
            // too and only this one shows the cut.
            EXPECT_NE(std::find(m.begin(), m.end(), c.shows), m.end()) << c.shows;
        }
    }
}

} // namespace
