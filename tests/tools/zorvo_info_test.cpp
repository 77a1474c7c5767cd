// zorvo-info: the platform summary on the built-in board and on a board of
// every family, and the subtype catalogue listing.
#include <gtest/gtest.h>

#include <board_subtypes.h>
#include <zorvo/platform.h>
#include <zproc_tables.h>

#include "chassis_dir.h"
#include "process.h"
#include "subtype_names.h"

#include <set>
#include <string>
#include <vector>

namespace {

using zorvo::catalogue::Decides;
using zorvo::catalogue::kFamilyWords;
using zorvo::catalogue::kSubtypeChain;

std::string summary_value(const std::string &out, const std::string &key)
{
    for (const std::string &l : ztest::lines_of(out)) {
        if (l.rfind(key, 0) == 0)
            return l.substr(l.find_first_not_of(' ', key.size()));
    }
    return "(no line " + key + ")";
}

// The tab-separated fields of a line.
std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string> f;
    for (size_t start = 0;;) {
        size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos)
            return f;
        start = tab + 1;
    }
}

TEST(ZorvoInfo, DefaultBoardIsTavel)
{
    unsetenv("ZORVO_CHASSIS_DIR");
    ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_value(r.out, "platform family:"), "0 tavel");
    EXPECT_EQ(summary_value(r.out, "location:"), "cc1.0");
}

TEST(ZorvoInfo, EveryFamilyOnItsBoard)
{
    for (int family = 0; family < zorvo::catalogue::kFamilyUnknown; ++family) {
        if (!kFamilyWords[family])
            continue; // never produced
        ztest::ChassisDir chassis;
        ztest::board_of_family(chassis, family);
        ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, {});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(summary_value(r.out, "platform family:"), std::to_string(family) + " " + kFamilyWords[family]);
    }
}

TEST(ZorvoInfo, UnreadableBoardIsUnknown)
{
    ztest::ChassisDir chassis;
    chassis.fault("board/subtype", EIO);
    ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_value(r.out, "platform family:"), "39 unknown");
    EXPECT_EQ(summary_value(r.out, "board subtype:"), "(unreadable: Input/output error)");
    EXPECT_EQ(summary_value(r.out, "board vtype:"), "(none)");
}

// The listing is the catalogue in chain order: four tab-separated fields, each
// name once except the image-dependent subtype, in both of its steps.
TEST(ZorvoInfo, SubtypesListTheCatalogue)
{
    ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, {"subtypes"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = ztest::lines_of(r.out);
    ASSERT_EQ(lines.size(), std::size(kSubtypeChain));
    std::set<std::string> names;
    int last_step = 0;
    for (const std::string &l : lines) {
        std::vector<std::string> f = fields(l);
        ASSERT_EQ(f.size(), 4u) << l;
        int step = std::stoi(f[0]);
        EXPECT_GE(step, last_step);
        last_step = step;
        EXPECT_TRUE(f[1] == "-" || std::stoi(f[1]) < 39) << l;
        EXPECT_EQ(f[2], step == 25 ? "prefix" : "exact") << l;
        names.insert(f[3]);
    }
    EXPECT_EQ(names.size(), zorvo::catalogue::kSubtypeNameCount);
    EXPECT_EQ(lines.front().substr(0, 2), "3\t");
    EXPECT_EQ(lines.back().substr(0, 3), "27\t");
}

// The summary names the tool's own tag: stamped ZPROC_ZORVO_INFO, which the
// ivrel table does not hold.
TEST(ZorvoInfo, OwnTag)
{
    unsetenv("ZORVO_CHASSIS_DIR");
    uint32_t tag = ZPROC_NONE;
    for (uint32_t i = 0; i < ZPROC_TABLE_SIZE; ++i) {
        if (std::string(zproc_tavel_zproclist[i].tag_name) == "ZPROC_ZORVO_INFO")
            tag = zproc_tavel_zproclist[i].tag;
    }
    ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_value(r.out, "own tag:"), std::to_string(tag) + " ZPROC_ZORVO_INFO");

    ztest::ChassisDir chassis;
    ztest::board_of_family(chassis, ZORVO_FAMILY_IVREL);
    r = ztest::run_tool(ZORVO_INFO, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_value(r.out, "own tag:"), "43 (none)");
}

// The defined records of a table, in table order, nine fields each.
TEST(ZorvoInfo, ProcessTables)
{
    unsetenv("ZORVO_CHASSIS_DIR");
    const struct {
        std::vector<std::string> args;
        const zproc_entry *table;
        uint32_t defined;
    } cases[] = {
        {{"proctable"}, zproc_tavel_zproclist, 118},
        {{"proctable", "ivrel"}, zproc_ivrel_zproclist, 12},
        {{"proctable", "25"}, zproc_ivrel_zproclist, 12},
        {{"proctable", "orrin"}, zproc_orrin_zproclist, 71},
        {{"proctable", "0"}, zproc_tavel_zproclist, 118},
        {{"proctable", "30"}, zproc_tavel_zproclist, 118},
        {{"proctable", "ulvo"}, zproc_ulvo_zproclist, 112},
    };
    for (const auto &c : cases) {
        ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> rows = ztest::lines_of(r.out);
        ASSERT_EQ(rows.size(), c.defined) << c.args.back();
        for (uint32_t i = 0; i < c.defined; ++i) {
            const zproc_entry &e = c.table[i];
            std::vector<std::string> want = {std::to_string(e.tag), e.tag_name,     e.name_short,
                                             e.name_long,           e.name_proc,    e.tracelog_size,
                                             e.max_tracelog_num,    e.instances,    std::to_string(e.service_flag)};
            ASSERT_EQ(fields(rows[i]), want) << c.args.back() << " record " << i;
        }
    }
    for (const char *bad : {"nosuch", "40", "-1", "", "007x"}) {
        ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, {"proctable", bad});
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << bad;
        EXPECT_NE(r.err.find("no process table of family"), std::string::npos) << bad;
    }
}

TEST(ZorvoInfo, UnknownCommandIsAUsageError)
{
    ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, {"frobnicate"});
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 2);
    EXPECT_NE(r.err.find("usage: zorvo-info"), std::string::npos);
}

} // namespace
