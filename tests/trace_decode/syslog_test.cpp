// The syslog form of trace messages and the follower's cursor file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cursor.h"
#include "rfc5424.h"
#include "ztr_file.h"

namespace fs = std::filesystem;
using namespace ztrace::decode;

namespace {

// Levels 0, 1 and 2 all collapse to severity 2; from 3 upwards the severity equals the level, so
// level 5 stays 5.
TEST(SyslogSeverity, TraceLevelsMapToSeverities)
{
    // fatal crit, error err, notable notice, information info, detail debug.
    const unsigned expected[8] = {2, 2, 2, 3, 4, 5, 6, 7};
    for (unsigned level = 0; level < 8; ++level)
        EXPECT_EQ(severity_of_level(level), expected[level]) << "level " << level;
}

TEST(SyslogFacility, NamesAndNumbers)
{
    // The number form ends at 23, so "24" is refused just as "local8" is. Names match by exact
    // case, and trailing characters spoil a number: "3x" gives nullopt, not 3.
    const std::pair<const char *, std::optional<unsigned>> cases[] = {
        {"kern", 0u}, {"daemon", 3u}, {"local0", 16u}, {"local7", 23u}, {"23", 23u}, {"0", 0u},
        {"24", std::nullopt}, {"local8", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt},
        {"3x", std::nullopt}, {"LOCAL0", std::nullopt},
    };
    for (const auto &[text, want] : cases)
        EXPECT_EQ(parse_facility(text), want) << text;
}

TEST(SyslogStructuredData, ValuesAreEscapedAndValidUtf8)
{
    // Quote, backslash and closing bracket gain a backslash, while newline and tab pass unchanged.
    // Each byte that is not part of valid UTF-8 becomes its own U+FFFD: the lone \xc3 is replaced
    // but the space after it is kept, and the three surrogate bytes give three replacements.
    const std::pair<std::string, std::string> cases[] = {
        {R"(say "hi")", R"(say \"hi\")"},
        {R"(a]b\c)", R"(a\]b\\c)"},
        {"line\nnext\ttab", "line\nnext\ttab"},
        {"\xc3\xbc ok \xe2\x9c\x93", "\xc3\xbc ok \xe2\x9c\x93"},
        {"bad \xff\xc3 end", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // a surrogate is not UTF-8
    };
    for (const auto &[in, want] : cases) {
        // A fresh string per case, because the function appends to what it is given.
        std::string out;
        append_sd_value(&out, in);
        EXPECT_EQ(out, want) << in;
    }
}

TEST(SyslogMessage, HeaderFieldsStructuredDataAndText)
{
    TraceFile t;
    t.pid = 4242;
    t.program = "/usr/sbin/port daemon";
    t.modules = {"PORT MGR", ""};
    Record r;
    // The header carries microseconds, so the last three digits, 789, are cut off and not rounded.
    r.ts_ns = 1766428801123456789;
    r.tid = 4243;
    r.catalogue = 3;
    r.index = 17;
    // Module numbers start at 1: module 1 is modules[0], "PORT MGR", whose space becomes an
    // underscore in the header, as does the one in the program's base name.
    r.module = 1;
    // The level sits in the top byte of the field.
    r.level = 3u << 24;
    Decoded d;
    d.text = "port 7 down: no \"carrier\"";
    d.args = {Value{Value::v32, 7, false, {}}, Value{Value::text, 0, false, "no \"carrier\""},
              Value{Value::text, 0, true, {}}};
    SyslogOptions o;
    o.hostname = "board-7";
    o.facility = 23;
    // The priority is facility times 8 plus severity: 23 * 8 + 3 = 187. The null text argument
    // prints as (null), and a UTF-8 byte order mark precedes the message text.
    EXPECT_EQ(rfc5424_message(o, t, r, d, 99),
              "<187>1 2025-12-22T18:40:01.123456Z board-7 port_daemon 4242 PORT_MGR [ztrace@32473 tid=\"4243\" "
              "level=\"3\" catalogue=\"3\" index=\"17\" seq=\"99\" a1=\"7\" a2=\"no \\\"carrier\\\"\" "
              "a3=\"(null)\"] \xef\xbb\xbfport 7 down: no \"carrier\"");

    // The unregistered module is the nil MSGID; a backtrace names its kind.
    r.module = 0;
    r.kind = ZTR_KIND_BACKTRACE;
    r.level = 0;
    // Without arguments the element must end right after seq. Catalogue and index are still set in
    // the record, yet the kind takes their place in the output.
    d.args.clear();
    std::string m = rfc5424_message(o, t, r, d, 1);
    // Level 0 maps to severity 2, hence 23 * 8 + 2 = 186.
    EXPECT_EQ(m.substr(0, 5), "<186>");
    EXPECT_NE(m.find(" 4242 - [ztrace@32473 tid=\"4243\" level=\"0\" kind=\"backtrace\" seq=\"1\"]"),
              std::string::npos)
        << m;

    // A module's level change names its kind and carries both levels.
    r.kind = ZTR_KIND_LEVEL;
    r.catalogue = ZTR_NO_CATALOGUE;
    r.level = 5u << 24;
    d.level_change = true;
    // The old level comes first, then the new one; the record's own level, 5, is independent of
    // both.
    d.args = {Value{Value::v32, 6, false, {}}, Value{Value::v32, 7, false, {}}};
    d.text = "trace level changed from 6 to 7";
    m = rfc5424_message(o, t, r, d, 2);
    EXPECT_NE(m.find("[ztrace@32473 tid=\"4243\" level=\"5\" kind=\"level\" seq=\"2\" a1=\"6\" a2=\"7\"] "),
              std::string::npos)
        << m;
}

class CursorFile : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp overwrites the XXXXXX in place, so dir_ is taken from p only after the call. The
        // cursor file itself is not created here, which the missing-file test relies on.
        std::string p = (fs::temp_directory_path() / "zcursor-XXXXXX").string();
        ASSERT_NE(mkdtemp(p.data()), nullptr);
        dir_ = p;
        path_ = (dir_ / "cursor").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // load reads it.
    void write(const std::string &text) { std::ofstream(path_) << text; }

    fs::path dir_;
    std::string path_;
};

TEST_F(CursorFile, RoundTripsOddPaths)
{
    Cursor c;
    // Space, percent and newline would each upset a line-based format with percent escapes. If the
    // percent were saved bare, "%41" would come back as "A".
    FileCursor &f = c["/tmp/ztrace/odd name %41\n.ztr"];
    f.pid = 77;
    f.chunks[3] = {12, 78, 5, 9};
    // Two numbers packed into one: 12 above the low 21 bits and 40 within them, 25165864 in all,
    // which must survive the text form exactly.
    f.threads[78] = (uint64_t{12} << 21 | 40);
    c["/tmp/ztrace/b.ztr"].pid = 5;
    std::string error;
    ASSERT_TRUE(save_cursor(path_, c, &error)) << error;
    // A successful save leaves no temporary file beside the cursor.
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
    Cursor back;
    ASSERT_TRUE(load_cursor(path_, &back, &error)) << error;
    ASSERT_EQ(back.size(), 2u);
    const FileCursor &g = back.at("/tmp/ztrace/odd name %41\n.ztr");
    EXPECT_EQ(g.pid, 77u);
    EXPECT_EQ(g.chunks.at(3).claim, 12u);
    EXPECT_EQ(g.chunks.at(3).tid, 78u);
    EXPECT_EQ(g.chunks.at(3).lost, 5u);
    EXPECT_EQ(g.chunks.at(3).acked, 9u);
    EXPECT_EQ(g.threads.at(78), (uint64_t{12} << 21 | 40));
}

TEST_F(CursorFile, MissingIsEmptyDamagedIsRefused)
{
    Cursor c;
    std::string error;
    // Nothing has been written yet, so a missing file loads as success with an empty cursor,
    // unlike the existing but empty file below.
    EXPECT_TRUE(load_cursor(path_, &c, &error));
    EXPECT_TRUE(c.empty());
    const char *damaged[] = {
        "",                                             // truncated to nothing
        "ztrace-cursor 2\n",                            // another format
        "ztrace-cursor 1\nthread 5 9\n",                // a thread before any file
        "ztrace-cursor 1\nfile 1 /a.ztr\nchunk 1 2 3\n", // fields missing
        "ztrace-cursor 1\nfile 1 /a%4.ztr\n",           // a cut escape
        "ztrace-cursor 1\nfile x /a.ztr\n",
    };
    for (const char *text : damaged) {
        write(text);
        // Cleared so that a message left by the previous case cannot satisfy the check.
        error.clear();
        EXPECT_FALSE(load_cursor(path_, &c, &error)) << text;
        EXPECT_FALSE(error.empty());
        // A refused load must not leave entries from the lines before the damage, such as the
        // valid file line ahead of the short chunk line.
        EXPECT_TRUE(c.empty());
    }
}

} // namespace
