/*
 * Checks the one-line error log by calling errlog_emit() and comparing the exact bytes that reach
 * stderr, along with its return code. Most tests build a definition with def_with() and pass it to
 * emit(), which wraps the call in a stderr capture. The write-failure test bypasses that helper
 * because it closes stderr itself. The last test reads back the trace state left on the calling
 * thread, so it must emit on that same thread first.
 */
#include <zorvo/errlog.h>
#include <zorvo/ztrace.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// The bytes errlog_emit() writes on stderr, and what it returns.
struct Emitted {
    int rc;
    std::string err;
};

Emitted emit(const errlog_msgdef *def, const char *text)
{
    testing::internal::CaptureStderr();
    int rc = errlog_emit(def, text);
    return {rc, testing::internal::GetCapturedStderr()};
}

// The result keeps the caller's pointers, so a format built at run time must outlive the
// definition. The record and word are static for the same reason, and all definitions made here
// share them.
errlog_msgdef def_with(const char *format, const char *group = "TAVEL_SYS", const char *mnemonic = "ASSERTION_FAILED")
{
    static uint32_t record[3], word;
    return errlog_msgdef{group, mnemonic, format, record, 1, &word};
}

TEST(Errlog, WritesOneLine)
{
    errlog_msgdef def = def_with("Assertion failed: %s");
    Emitted e = emit(&def, "Assertion failed: str");
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(e.err, "%TAVEL_SYS-ASSERTION_FAILED: Assertion failed: Assertion failed: str\n");
}

// The first %s takes the text, a later one yields nothing, and %% becomes a single %. So "%s%%%s"
// with "t" gives "t", "%" and nothing more: "t%". A null format prints the text by itself.
TEST(Errlog, FillsOnlyTheFirstTextAndPercent)
{
    struct {
        const char *format, *text, *expected;
    } cases[] = {
        {"100%% sure: %s", "yes", "100% sure: yes"},
        {"no conversion", "dropped", "no conversion"},
        {"%s and %s", "first", "first and "},
        {"%s", nullptr, "(null)"},
        {"null: %s, then %s", nullptr, "null: (null), then "},
        // Nothing else is a conversion: a printf there would read missing arguments.
        {"%d %x %5s %n %p %.*s", "t", "%d %x %5s %n %p %.*s"},
        {"%%s is literal, %s is not", "this", "%s is literal, this is not"},
        {"%s%%%s", "t", "t%"},
        {"trailing %", "t", "trailing %"},
        {"%", "t", "%"},
        {"", "t", ""},
        // A text is copied, never read as a format itself.
        {"[%s]", "%s %n %%", "[%s %n %%]"},
        {nullptr, "the text alone", "the text alone"},
    };
    for (auto c : cases) {
        errlog_msgdef def = def_with(c.format, "G", "M");
        Emitted e = emit(&def, c.text);
        EXPECT_EQ(e.rc, 0) << c.format;
        EXPECT_EQ(e.err, std::string("%G-M: ") + c.expected + "\n") << (c.format ? c.format : "(null format)");
    }
}

TEST(Errlog, NullNamesPrintAsNull)
{
    // The explicit nulls override the default group and mnemonic.
    errlog_msgdef def = def_with("x", nullptr, nullptr);
    EXPECT_EQ(emit(&def, "t").err, "%(null)-(null): x\n");
}

TEST(Errlog, CutsLongLinesKeepingTheNewline)
{
    const std::string prefix = "%G-M: ";
    // The 1 is the newline, which counts towards ERRLOG_LINE_MAX; the prefix takes 6 bytes. A text
    // of 10 therefore makes a line of 6 + 10 + 1 = 17.
    const size_t fits = ERRLOG_LINE_MAX - 1 - prefix.size(); // text bytes of a line that just fits
    struct {
        const char *why;
        size_t text_len;
        size_t line_len;
    } cases[] = {
        {"just fits", fits, ERRLOG_LINE_MAX},
        {"one over", fits + 1, ERRLOG_LINE_MAX},
        {"far over", 100000, ERRLOG_LINE_MAX},
        {"short", 10, prefix.size() + 10 + 1},
    };
    errlog_msgdef def = def_with("%s", "G", "M");
    for (auto c : cases) {
        std::string text(c.text_len, 'x');
        Emitted e = emit(&def, text.c_str());
        EXPECT_EQ(e.rc, 0) << c.why;
        ASSERT_EQ(e.err.size(), c.line_len) << c.why;
        EXPECT_EQ(e.err, prefix + std::string(c.line_len - prefix.size() - 1, 'x') + "\n") << c.why;
    }
    // The cut applies to the format's own text after the text, too.
    std::string long_format = "%s" + std::string(3000, 'f');
    errlog_msgdef long_def = def_with(long_format.c_str(), "G", "M");
    Emitted e = emit(&long_def, "text");
    ASSERT_EQ(e.err.size(), size_t{ERRLOG_LINE_MAX});
    // Five bytes past the prefix cover the 4 of "text" and the first "f" of the format's tail.
    EXPECT_EQ(e.err.substr(0, prefix.size() + 5), prefix + "textf");
    EXPECT_EQ(e.err.back(), '\n');
}

TEST(Errlog, NullDefinitionWritesNothing)
{
    Emitted e = emit(nullptr, "text");
    EXPECT_EQ(e.rc, -1);
    EXPECT_EQ(e.err, "");
}

TEST(Errlog, WriteFailureGivesMinusOne)
{
    errlog_msgdef def = def_with("%s");
    // The duplicate keeps the real stderr reachable so it can be put back after the close.
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    close(STDERR_FILENO);
    int rc = errlog_emit(&def, "lost");
    // Read before dup2() and close(), either of which may change errno.
    int err = errno;
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EBADF);
}

TEST(Errlog, KeepsErrnoOnSuccess)
{
    errlog_msgdef def = def_with("%s");
    errno = ENOSPC;
    EXPECT_EQ(emit(&def, "t").rc, 0);
    // By now the capture has also been read back, so errno must survive that as well as the emit.
    EXPECT_EQ(errno, ENOSPC);
}

TEST(Errlog, DefineMacroGivesAUsableDefinition)
{
    ERRLOG_DEFINE(msg, "IFMGR", "LINK_DOWN", "Interface %s changed state to down");
    EXPECT_EQ(msg.value, 1u);
    EXPECT_NE(msg.facility_record, nullptr);
    EXPECT_NE(msg.facility_word, nullptr);
    EXPECT_EQ(emit(&msg, "Gi0/1").err, "%IFMGR-LINK_DOWN: Interface Gi0/1 changed state to down\n");
}

TEST(Errlog, RecordsTheLineInTheTrace)
{
    errlog_msgdef def = def_with("%s");
    emit(&def, "traced");
    // The calling thread's last message: module "errlog" (registered, so not 0), level 3.
    EXPECT_NE(ztrace_last_module_id(), 0);
    // Only the low byte is compared; higher bits of the returned value are ignored.
    EXPECT_EQ(ztrace_last_level() & 0xff, 3u);
}

} // namespace
