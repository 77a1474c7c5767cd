// zorvo-info: the platform summary on the built-in board and on a board of
// every family, and the subtype catalogue listing.
#include <gtest/gtest.h>

#include <board_subtypes.h>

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

// A board of `family`: a subtype that names it, or one whose image type or
// vtype does.
void make_board(ztest::ChassisDir &chassis, int family)
{
    const struct {
        int family;
        Decides role;
        const char *image_type;
        const char *vtype;
    } by_role[] = {
        {5, Decides::vtype, "", "DOVERIN"}, {8, Decides::vtype, "", "CORVEL"},
        {9, Decides::vtype, "", "PALISK"},  {11, Decides::vtype, "", "BRANNOC"},
        {19, Decides::halden, "", "HALDEN"}, {23, Decides::vtype, "", "ASTREL"},
        {32, Decides::dessa_first, "qtembra", ""}, {38, Decides::dessa, "pdessa", ""},
    };
    for (const auto &r : by_role) {
        if (r.family == family) {
            chassis.board(ztest::first_subtype(r.role), r.image_type, r.vtype);
            return;
        }
    }
    chassis.board(ztest::first_subtype(Decides::family, family));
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
        make_board(chassis, family);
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
        std::vector<std::string> f;
        for (size_t start = 0;;) {
            size_t tab = l.find('\t', start);
            f.push_back(l.substr(start, tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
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

TEST(ZorvoInfo, UnknownCommandIsAUsageError)
{
    ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, {"frobnicate"});
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 2);
    EXPECT_NE(r.err.find("usage: zorvo-info"), std::string::npos);
}

} // namespace
