// Platform family detection: every step of the decision chain, its error
// branches with their messages, and the edge cases of its inputs.
#include <gtest/gtest.h>

#include <zorvo/hwprop.h>
#include <zorvo/platform.h>

#include <board_subtypes.h>

#include "chassis_dir.h"
#include "hwprop_faults.h"
#include "subtype_names.h"
#include "trace_capture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zorvo::catalogue::Decides;
using zorvo::catalogue::kSubtypeChain;
using zorvo::catalogue::Match;
using ztest::TracedMessage;

// The first name of the catalogue that a rule of this kind decides.
std::string name_of(Decides decides)
{
    std::string name = ztest::first_subtype(decides);
    EXPECT_NE(name, "") << "no rule of that kind";
    return name;
}

TracedMessage procutil_message(int index, const std::string &text)
{
    return {"procutil", 3, 0, 1, index, text};
}

class PlatformFamily : public ::testing::Test {
protected:
    // The family, checking that the call closed every handle it opened.
    int family()
    {
        int f = get_platform_family();
        EXPECT_EQ(hwprop_open_handles(), 0u);
        return f;
    }

    ztest::ChassisDir chassis;
};

// Each name of the catalogue, walked through the whole chain, reaches its own
// rule: no earlier rule takes it and its comparison is the right one.
TEST_F(PlatformFamily, EveryFamilyNameDecidesItsFamily)
{
    chassis.set("hwprop/etc/image/type", "none");
    for (const auto &rule : kSubtypeChain) {
        if (rule.decides != Decides::family)
            continue;
        std::string subtype = rule.name();
        if (rule.match == Match::prefix)
            subtype = (subtype + "-more-chars").substr(0, 15);
        chassis.set("board/subtype", subtype);
        EXPECT_EQ(family(), rule.family) << "step " << int(rule.step) << " subtype " << subtype;
    }
}

// A subtype that only begins with a name of an exact step is no board at all;
// the service cuts a long subtype at 15 characters before detection sees it.
TEST_F(PlatformFamily, ExactNamesDoNotMatchLongerSubtypes)
{
    ztest::TraceMark mark;
    std::vector<TracedMessage> expected;
    for (const auto &rule : kSubtypeChain) {
        if (rule.match == Match::prefix)
            continue;
        std::string subtype = std::string(rule.name()) + "X";
        chassis.set("board/subtype", subtype);
        EXPECT_EQ(family(), ZORVO_FAMILY_UNKNOWN) << subtype;
        expected.push_back(procutil_message(5, "Unkonwn board subtype (" + subtype + ")"));
    }
    EXPECT_EQ(mark.since(), expected);
}

struct BoardCase {
    const char *what;
    Decides subtype_role;
    const char *image_type; // null: no image type recorded
    const char *vtype;      // null: no vtype recorded
    int family;
};

// The steps whose names hand the decision to the image type or the vtype.
TEST_F(PlatformFamily, RoleSubtypesDecideByImageTypeAndVtype)
{
    const BoardCase cases[] = {
        {"image-dependent, kestrane", Decides::image_kestrane, "kestrane", nullptr, 0},
        {"image-dependent, qbrannoc: dessa check", Decides::image_kestrane, "qbrannoc", nullptr, 11},
        {"first dessa-check, qtembra", Decides::dessa_first, "qtembra", nullptr, 32},
        {"first dessa-check, qtembra and more", Decides::dessa_first, "qtembra-x2", nullptr, 32},
        {"first dessa-check, qbrannoc", Decides::dessa_first, "qbrannoc", nullptr, 11},
        {"first dessa-check, pdessa", Decides::dessa_first, "pdessa", nullptr, 38},
        {"first dessa-check, qdessa", Decides::dessa_first, "qdessa", nullptr, 38},
        {"dessa-check, qdessa", Decides::dessa, "qdessa", nullptr, 38},
        {"dessa-check, qdessa and more: exact", Decides::dessa, "qdessa2", nullptr, 11},
        {"dessa-check, qtembra is not first", Decides::dessa, "qtembra", nullptr, 11},
        {"conditional, pbrannoc", Decides::conditional, "pbrannoc", nullptr, 11},
        {"conditional, pdessa", Decides::conditional, "pdessa", nullptr, 38},
        {"halden, HALDEN", Decides::halden, "none", "HALDEN", 19},
        {"halden, other vtype", Decides::halden, "none", "BRANNOC", 6},
        {"halden, halden in lower case", Decides::halden, "none", "halden", 6},
        {"halden, no vtype", Decides::halden, "none", nullptr, 6},
        {"vtype, BRANNOC", Decides::vtype, "none", "BRANNOC", 11},
        {"vtype, DOVERIN", Decides::vtype, "none", "DOVERIN", 5},
        {"vtype, CORVEL", Decides::vtype, "none", "CORVEL", 8},
        {"vtype, PALISK", Decides::vtype, "none", "PALISK", 9},
        {"vtype, ASTREL", Decides::vtype, "none", "ASTREL", 23},
        {"vtype, TEMBRA", Decides::vtype, "none", "TEMBRA", 32},
        {"vtype, HALDEN is not listed", Decides::vtype, "none", "HALDEN", 0},
        {"vtype, empty", Decides::vtype, "none", "", 0},
        {"vtype, none recorded", Decides::vtype, "none", nullptr, 0},
        {"vtype, BRANNOC and more: exact", Decides::vtype, "none", "BRANNOCX", 0},
    };
    for (const BoardCase &c : cases) {
        chassis.set("board/subtype", name_of(c.subtype_role));
        chassis.remove("hwprop/etc/image/type");
        chassis.remove("board/vtype");
        if (c.image_type)
            chassis.set("hwprop/etc/image/type", c.image_type);
        if (c.vtype)
            chassis.set("board/vtype", c.vtype);
        ztest::TraceMark mark;
        EXPECT_EQ(family(), c.family) << c.what;
        EXPECT_EQ(mark.since(), std::vector<TracedMessage>{}) << c.what;
    }
}

// Role subtypes whose image type decides nothing fall through to the end.
TEST_F(PlatformFamily, ImageDependentAndConditionalSubtypesGoOnOtherwise)
{
    const struct {
        Decides role;
        const char *image_type;
    } cases[] = {
        {Decides::image_kestrane, "pdessa"},
        {Decides::image_kestrane, "kestrane2"},
        {Decides::image_kestrane, nullptr},
        {Decides::conditional, "qdessa"},
        {Decides::conditional, "pbrannoc2"},
        {Decides::conditional, nullptr},
    };
    for (const auto &c : cases) {
        std::string subtype = name_of(c.role);
        chassis.set("board/subtype", subtype);
        chassis.remove("hwprop/etc/image/type");
        if (c.image_type)
            chassis.set("hwprop/etc/image/type", c.image_type);
        ztest::TraceMark mark;
        EXPECT_EQ(family(), ZORVO_FAMILY_UNKNOWN) << subtype << " " << (c.image_type ? c.image_type : "(none)");
        EXPECT_EQ(mark.since(), std::vector{procutil_message(5, "Unkonwn board subtype (" + subtype + ")")});
    }
}

// No subtype recorded is an empty subtype, which the tavel step takes, after
// the image type has been read; an empty line is the same.
TEST_F(PlatformFamily, EmptySubtypeIsTavel)
{
    ztest::hwprop_script({});
    EXPECT_EQ(family(), ZORVO_FAMILY_TAVEL);
    EXPECT_EQ(ztest::hwprop_calls(), 1);
    chassis.set("board/subtype", "");
    EXPECT_EQ(family(), ZORVO_FAMILY_TAVEL);
}

// A store that cannot be opened with ENOENT leaves the image type empty.
TEST_F(PlatformFamily, StoreAnsweringEnoentLeavesImageTypeEmpty)
{
    chassis.fault("hwprop", ENOENT);
    chassis.set("board/subtype", name_of(Decides::dessa_first));
    ztest::TraceMark mark;
    // The dessa check reads again, and there ENOENT is a failure: 11.
    EXPECT_EQ(family(), ZORVO_FAMILY_BRANNOC);
    EXPECT_EQ(mark.since(), std::vector{procutil_message(0, "Failed to get image subtype: No such file or directory")});

    // The image-dependent subtype has no image type to go by: no family.
    std::string subtype = name_of(Decides::image_kestrane);
    chassis.set("board/subtype", subtype);
    ztest::TraceMark again;
    EXPECT_EQ(family(), ZORVO_FAMILY_UNKNOWN);
    EXPECT_EQ(again.since(), std::vector{procutil_message(5, "Unkonwn board subtype (" + subtype + ")")});
}

// The dessa check reads the image type a second time; when that read fails the
// check gives 11 whatever the first read said.
TEST_F(PlatformFamily, DessaCheckReadsTheImageTypeAgain)
{
    chassis.board(name_of(Decides::dessa), "pdessa");
    ztest::hwprop_script({0, EIO});
    ztest::TraceMark mark;
    EXPECT_EQ(family(), ZORVO_FAMILY_BRANNOC);
    EXPECT_EQ(ztest::hwprop_calls(), 2);
    EXPECT_EQ(mark.since(), std::vector{procutil_message(0, "Failed to get image subtype: Input/output error")});

    ztest::hwprop_script({});
    EXPECT_EQ(family(), ZORVO_FAMILY_DESSA);
    EXPECT_EQ(ztest::hwprop_calls(), 2);
}

struct FailureCase {
    const char *what;
    const char *fault_item;
    int code;
    Decides subtype_role;
    TracedMessage message;
};

// Each input that cannot be read ends detection with 39 and its message.
TEST_F(PlatformFamily, UnreadableInputsGiveUnknownWithTheirMessage)
{
    const FailureCase cases[] = {
        {"board subtype", "board/subtype", EIO, Decides::family,
         procutil_message(1, "Failed to get board subtype: Input/output error")},
        {"image type", "hwprop/etc/image/type", EACCES, Decides::family,
         procutil_message(2, "Failed to get image subtype: Permission denied")},
        {"store", "hwprop", EBUSY, Decides::family,
         procutil_message(2, "Failed to get image subtype: Device or resource busy")},
        {"halden vtype", "board/vtype", EIO, Decides::halden,
         procutil_message(3, "Failed to get board vtype: Input/output error")},
        {"vtype subtype's vtype", "board/vtype", ETIMEDOUT, Decides::vtype,
         procutil_message(4, "Failed to get board vtype: Connection timed out")},
        {"unknown error code", "board/subtype", 4000, Decides::family,
         procutil_message(1, "Failed to get board subtype: Unknown error 4000")},
    };
    for (const FailureCase &c : cases) {
        ztest::ChassisDir board;
        board.board(name_of(c.subtype_role), "kestrane", "HALDEN");
        board.fault(c.fault_item, c.code);
        ztest::TraceMark mark;
        EXPECT_EQ(family(), ZORVO_FAMILY_UNKNOWN) << c.what;
        EXPECT_EQ(mark.since(), std::vector{c.message}) << c.what;
    }
}

// The subtype is read first: when it fails, the image type is not read.
TEST_F(PlatformFamily, SubtypeFailureReadsNothingElse)
{
    chassis.fault("board/subtype", EIO);
    ztest::hwprop_script({});
    EXPECT_EQ(family(), ZORVO_FAMILY_UNKNOWN);
    EXPECT_EQ(ztest::hwprop_calls(), 0);
}

TEST_F(PlatformFamily, UnknownSubtypeIsReported)
{
    chassis.board("NO-SUCH-BOARD", "kestrane");
    ztest::TraceMark mark;
    EXPECT_EQ(family(), ZORVO_FAMILY_UNKNOWN);
    EXPECT_EQ(mark.since(), std::vector{procutil_message(5, "Unkonwn board subtype (NO-SUCH-BOARD)")});
}

TEST_F(PlatformFamily, DessaImageTypeIsExact)
{
    const struct {
        const char *image_type;
        int dessa;
    } cases[] = {{"qdessa", 1}, {"pdessa", 1}, {"qdessa2", 0}, {"QDESSA", 0}, {"dessa", 0}, {"", 0}};
    for (const auto &c : cases) {
        chassis.set("hwprop/etc/image/type", c.image_type);
        ztest::TraceMark mark;
        EXPECT_EQ(is_platform_dessa(), c.dessa) << c.image_type;
        EXPECT_EQ(mark.since(), std::vector<TracedMessage>{});
    }
    chassis.remove("hwprop/etc/image/type");
    ztest::TraceMark mark;
    EXPECT_EQ(is_platform_dessa(), 0);
    EXPECT_EQ(mark.since(), std::vector{procutil_message(0, "Failed to get image subtype: No such file or directory")});
    EXPECT_EQ(hwprop_open_handles(), 0u);
}

TEST_F(PlatformFamily, ArbenAndSorvikAskTheFamilyEveryTime)
{
    chassis.set("board/subtype", ztest::first_subtype(Decides::family, ZORVO_FAMILY_ARBEN));
    EXPECT_EQ(is_platform_arben(), 1);
    EXPECT_EQ(is_platform_sorvik(), 0);
    chassis.set("board/subtype", ztest::first_subtype(Decides::family, ZORVO_FAMILY_TIVERON));
    EXPECT_EQ(is_platform_arben(), 0);
    EXPECT_EQ(is_platform_sorvik(), 1);
}

TEST(PlatformIvrel, AnyValueCounts)
{
    unsetenv("PLATFORM_IVREL");
    EXPECT_EQ(env_is_platform_ivrel(), 0);
    setenv("PLATFORM_IVREL", "", 1);
    EXPECT_EQ(env_is_platform_ivrel(), 1);
    setenv("PLATFORM_IVREL", "0", 1);
    EXPECT_EQ(env_is_platform_ivrel(), 1);
}

} // namespace
