// I2C layout selection and lookups: the default layout, the card-type and
// FP-subtype rules, every group of board subtypes with its message, codes
// without a rule, lookups past the selected table, and the exported objects.
// Each test runs in a process of its own, so each starts at the default layout.
#include <zorvo/i2c.h>
#include <zorvo/i2c_tables.h>

#include "i2c_data.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" char *program_invocation_short_name;

namespace {

using ztest::TracedMessage;
using ztest::i2c::Layout;

const std::map<std::string, Layout> &all_layouts()
{
    static const std::map<std::string, Layout> all = ztest::i2c::layouts();
    return all;
}

// A message of the selection, recorded under the application's own module:
// this program, which defines no module of its own.
TracedMessage i2c_message(int index, int level, const std::string &text)
{
    return {program_invocation_short_name, level, 0, 4, index, text};
}

// The message of a group, with its level and text from the catalogue.
TracedMessage group_message(int index)
{
    static const std::map<int, ztest::i2c::Message> all = ztest::i2c::messages();
    const ztest::i2c::Message &m = all.at(index);
    return i2c_message(index, m.level, m.text);
}

TracedMessage legacy_message(int board_subtype)
{
    return i2c_message(50, 6, "Using PELLAM/legacy I2C layout, subtype " + std::to_string(board_subtype));
}

// Indices outside every table, and those just past a table of `count` entries.
std::vector<int32_t> outside(size_t count)
{
    return {-1, INT32_MIN, static_cast<int32_t>(count), static_cast<int32_t>(count) + 1, INT32_MAX};
}

::testing::AssertionResult bytes_match(const char *what, uint8_t (*lookup)(int32_t), const std::vector<int> &want)
{
    for (size_t i = 0; i < want.size(); ++i) {
        if (lookup(static_cast<int32_t>(i)) != want[i])
            return ::testing::AssertionFailure() << what << " entry " << i << " is " << int(lookup(int32_t(i)))
                                                 << ", expected " << want[i];
    }
    for (int32_t i : outside(want.size())) {
        if (lookup(i) != 0)
            return ::testing::AssertionFailure() << what << " entry " << i << " past the table is not 0";
    }
    return ::testing::AssertionSuccess();
}

// The lookups answer, entry by entry and past each table's end, from the port
// table of `port`, the address table of `addr` and the bus table of `bus`.
::testing::AssertionResult selected(const std::string &port, const std::string &addr, const std::string &bus)
{
    const Layout &a = all_layouts().at(addr);
    for (size_t i = 0; i < a.addr.size(); ++i) {
        const char *got = tavel_i2c_addr(static_cast<int32_t>(i));
        const std::optional<std::string> &want = a.addr[i];
        if (want ? !got || *want != got : got != nullptr)
            return ::testing::AssertionFailure() << "address entry " << i << " is " << (got ? got : "null")
                                                 << ", expected " << want.value_or("null") << " of " << addr;
    }
    for (int32_t i : outside(a.addr.size())) {
        if (const char *got = tavel_i2c_addr(i))
            return ::testing::AssertionFailure() << "address entry " << i << " past the table is " << got;
    }
    if (auto r = bytes_match(("port table of " + port).c_str(), tavel_i2c_port, *all_layouts().at(port).port); !r)
        return r;
    return bytes_match(("bus table of " + bus).c_str(), tavel_i2c_bus, *all_layouts().at(bus).bus);
}

// A selection that no group of board subtypes makes: tundel's port and bus
// tables with varrin's addresses. Tests start from it to see what a call changes.
void preselect()
{
    tavel_i2c_addr_init(2, 9, 0, 0);
}

TEST(I2cLayout, DefaultIsPellam)
{
    ztest::TraceMark mark;
    ASSERT_STREQ(tavel_i2c_addr(0), "0-0018");
    EXPECT_EQ(tavel_i2c_addr(3), nullptr);
    EXPECT_EQ(tavel_i2c_bus(3), 1);
    EXPECT_TRUE(selected("pellam", "pellam", "pellam"));
    EXPECT_EQ(mark.since(), std::vector<TracedMessage>{});
}

struct FpCase {
    int32_t fp;
    int message;
    const char *text;
    const char *addr; // port and bus are tundel's
};

TEST(I2cLayout, FpSubtypesOfCardType2ChooseTheirLayout)
{
    const FpCase cases[] = {
        {4, 0, "Using TUNDEL I2C layout", "tundel"},
        {9, 1, "Using VARRIN I2C layout", "varrin"},
        {10, 2, "Using GRENNOL I2C layout", "grennol"},
        {47, 3, "Using SKELLAN I2C layout", "skellan"},
        {48, 3, "Using SKELLAN I2C layout", "skellan"},
    };
    for (const FpCase &c : cases) {
        SCOPED_TRACE("FP subtype " + std::to_string(c.fp));
        tavel_i2c_addr_init(0, 0, 6, 0); // dravon: every table differs
        ztest::TraceMark mark;
        tavel_i2c_addr_init(2, c.fp, 50, 20); // the board subtype alone would choose pimbrel
        EXPECT_EQ(mark.since(), std::vector<TracedMessage>{i2c_message(c.message, 6, c.text)});
        EXPECT_TRUE(selected("tundel", c.addr, "tundel"));
    }
}

TEST(I2cLayout, FpSubtypes1To3KeepTheSelectionWhateverTheBoard)
{
    std::vector<TracedMessage> expected;
    ztest::TraceMark mark;
    for (int32_t fp : {1, 2, 3}) {
        for (int32_t board : {3, 50, 2}) {
            tavel_i2c_addr_init(2, fp, board, 20);
            expected.push_back(i2c_message(4, 6, "FP is using PELLAM/legacy I2C layout, subtype " + std::to_string(fp)));
        }
    }
    EXPECT_EQ(mark.since(), expected);
    EXPECT_TRUE(selected("pellam", "pellam", "pellam"));

    preselect();
    tavel_i2c_addr_init(2, 2, 50, 0);
    EXPECT_TRUE(selected("tundel", "varrin", "tundel"));
}

TEST(I2cLayout, OtherFpSubtypesAndCardTypesGoByTheBoardSubtype)
{
    const int32_t cases[][2] = {
        // card type, FP subtype
        {2, 5}, {2, 8}, {2, 11}, {2, 46}, {2, 0}, {2, 49}, {2, -1}, {2, INT32_MIN},
        {1, 4}, {3, 9}, {0, 1}, {-2, 10}, {-1, 47}, {INT32_MAX, 48},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("card type " + std::to_string(c[0]) + ", FP subtype " + std::to_string(c[1]));
        preselect();
        ztest::TraceMark mark;
        tavel_i2c_addr_init(c[0], c[1], 50, 0);
        EXPECT_EQ(mark.since(), std::vector<TracedMessage>{group_message(12)});
        EXPECT_TRUE(selected("pimbrel", "pimbrel", "pimbrel"));
    }
}

TEST(I2cLayout, CardType5ReplacesTheAddressTableAlone)
{
    tavel_i2c_addr_init(5, 4, 50, 20);
    EXPECT_TRUE(selected("pellam", "mabbet", "pellam"));

    tavel_i2c_addr_init(0, 0, 3, 22); // dravon
    ztest::TraceMark mark;
    tavel_i2c_addr_init(5, 0, 0, 0);
    EXPECT_EQ(mark.since(), std::vector<TracedMessage>{});
    EXPECT_TRUE(selected("dravon", "mabbet", "dravon"));
    EXPECT_EQ(tavel_i2c_port(0), 4);
    EXPECT_EQ(tavel_i2c_bus(0), 4);
}

struct BoardCase {
    std::vector<int32_t> subtypes;
    std::vector<int32_t> chassis;
    int message;
    int level;
    const char *text;
    const char *port, *addr, *bus;
};

// The groups and messages that the system fixes, with the chassis types that
// matter and some that do not.
TEST(I2cLayout, FixedBoardSubtypeGroups)
{
    const BoardCase cases[] = {
        {{3}, {20, 21}, 5, 5, "trenk: Using DRAVON/Trenk-chassis I2C layout", "dravon_trenk", "dravon_trenk",
         "dravon_trenk"},
        {{3}, {22, 19, 0, -1}, 6, 5, "Using the DRAVON I2C layout", "dravon", "dravon", "dravon"},
        {{33}, {20, 21}, 7, 5, "trenk: Using SOLLEX/Trenk-chassis I2C layout", "sollex_trenk", "sollex_trenk",
         "sollex_trenk"},
        {{33}, {22, 0}, 8, 5, "Using the SOLLEX I2C layout", "sollex", "sollex", "sollex"},
        {{6}, {0, 20}, 9, 6, "Using DRAVON I2C layout", "dravon", "dravon", "dravon"},
        {{7}, {0, 21}, 10, 6, "Using TUNDEL I2C layout", "tundel", "tundel", "tundel"},
        {{8, 10, 27, 41, 42, 45, 46, 90, 91, 92, 105, 130}, {0, 20}, 11, 6, "Using NUVEL I2C layout", "nuvel",
         "nuvel", "nuvel"},
        {{49}, {0}, 15, 6, "Using OLVAR I2C layout", "nuvel", "olvar", "nuvel"},
        {{50}, {0, 21}, 12, 6, "Using PIMBREL I2C layout", "pimbrel", "pimbrel", "pimbrel"},
        {{68, 94}, {0, 20}, 13, 3, "Using DROSSEN I2C layout", "pimbrel", "pimbrel", "pimbrel"},
        {{40, 79, 95}, {0}, 48, 6, "Using TIVERON I2C layout", "tiveron", "tiveron", "tiveron"},
        {{51, 52, 53, 69}, {0, 20}, 49, 6, "Using Venholt-Fixed I2C layout", "venholt", "venholt", "venholt"},
    };
    for (const BoardCase &c : cases) {
        for (int32_t subtype : c.subtypes) {
            for (int32_t chassis : c.chassis) {
                SCOPED_TRACE("board subtype " + std::to_string(subtype) + ", chassis type " + std::to_string(chassis));
                preselect();
                ztest::TraceMark mark;
                tavel_i2c_addr_init(0, 0, subtype, chassis);
                EXPECT_EQ(mark.since(), std::vector<TracedMessage>{i2c_message(c.message, c.level, c.text)});
                EXPECT_TRUE(selected(c.port, c.addr, c.bus));
            }
        }
    }
}

TEST(I2cLayout, OlvarHasNoDevice)
{
    tavel_i2c_addr_init(0, 0, 49, 0);
    for (int32_t i = 0; i < 58; ++i)
        EXPECT_EQ(tavel_i2c_addr(i), nullptr) << i;
}

// Every board subtype of every group of the selection data selects the
// group's tables with the group's message.
TEST(I2cLayout, EveryGroupOfTheSelectionData)
{
    std::vector<TracedMessage> expected;
    ztest::TraceMark mark;
    for (const ztest::i2c::SelectionRow &row : ztest::i2c::selection()) {
        for (int32_t subtype : row.subtypes) {
            for (int32_t chassis : row.trenk ? std::vector<int32_t>{20, 21} : std::vector<int32_t>{0, 22}) {
                SCOPED_TRACE("board subtype " + std::to_string(subtype) + ", chassis type " + std::to_string(chassis));
                preselect();
                expected.push_back(group_message(1));
                tavel_i2c_addr_init(0, 0, subtype, chassis);
                expected.push_back(group_message(row.message));
                EXPECT_TRUE(selected(row.port, row.addr, row.bus));
            }
        }
    }
    EXPECT_EQ(mark.since(), expected);
}

TEST(I2cLayout, BoardSubtypesWithoutAGroupKeepTheSelection)
{
    std::set<int32_t> grouped;
    for (const ztest::i2c::SelectionRow &row : ztest::i2c::selection())
        grouped.insert(row.subtypes.begin(), row.subtypes.end());
    std::vector<int32_t> codes{2, 144, -1, 0, 1000, INT32_MIN, INT32_MAX};
    size_t in_range = 0;
    for (int32_t s = 3; s <= 143; ++s) {
        if (!grouped.count(s)) {
            codes.push_back(s);
            ++in_range;
        }
    }
    EXPECT_EQ(in_range, 44u);

    tavel_i2c_addr_init(0, 0, 2, 0);
    EXPECT_TRUE(selected("pellam", "pellam", "pellam"));
    std::vector<TracedMessage> expected;
    ztest::TraceMark mark;
    for (int32_t code : codes) {
        SCOPED_TRACE("board subtype " + std::to_string(code));
        preselect();
        expected.push_back(group_message(1));
        tavel_i2c_addr_init(0, 0, code, 20);
        expected.push_back(legacy_message(code));
        EXPECT_TRUE(selected("tundel", "varrin", "tundel"));
    }
    EXPECT_EQ(mark.since(), expected);
}

// Callers cannot know which layout was chosen: an index that fits the usual 58
// entries must not read past venholt's 44, nor past its six buses.
TEST(I2cLayout, LookupsPastAShorterTable)
{
    tavel_i2c_addr_init(0, 0, 51, 0);
    for (int32_t i = 44; i < 58; ++i)
        EXPECT_EQ(tavel_i2c_addr(i), nullptr) << i;
    for (int32_t i = 6; i < 11; ++i)
        EXPECT_EQ(tavel_i2c_bus(i), 0) << i;
    EXPECT_STREQ(tavel_i2c_addr(21), "2-0058");
    EXPECT_STREQ(tavel_i2c_addr(22), "3-0058");
    tavel_i2c_addr_init(5, 0, 0, 0);
    EXPECT_EQ(tavel_i2c_addr(28), nullptr);
}

// A lookup during a selection answers from one table or the other, never from
// one table with the other's length.
TEST(I2cLayout, LookupsDuringASelectionSeeWholeTables)
{
    const Layout &dravon = all_layouts().at("dravon");
    int32_t index = 44;
    while (index < 58 && !dravon.addr[static_cast<size_t>(index)])
        ++index;
    ASSERT_LT(index, 58) << "dravon has no device beyond venholt's 44 entries";
    const std::string device = *dravon.addr[static_cast<size_t>(index)];

    tavel_i2c_addr_init(0, 0, 6, 0);
    std::atomic<bool> done{false};
    std::thread selector([&] {
        for (int i = 0; i < 2000; ++i)
            tavel_i2c_addr_init(0, 0, i % 2 ? 51 : 6, 0); // venholt, dravon
        done = true;
    });
    size_t wrong = 0;
    while (!done) {
        const char *got = tavel_i2c_addr(index);
        if (got && device != got)
            ++wrong;
    }
    selector.join();
    EXPECT_EQ(wrong, 0u);
}

// The exported objects hold what the data says, and a layout exports only the
// objects that the data gives it.
TEST(I2cLayout, ExportedObjectsHoldTheData)
{
    auto object = [](const std::string &name) { return dlsym(RTLD_DEFAULT, name.c_str()); };
    for (const auto &[name, layout] : all_layouts()) {
        SCOPED_TRACE("layout " + name);
        auto *addr = static_cast<const char *const *>(object("tavel_i2c_" + name + "_addr"));
        ASSERT_NE(addr, nullptr);
        for (size_t i = 0; i < layout.addr.size(); ++i) {
            if (layout.addr[i])
                EXPECT_STREQ(addr[i], layout.addr[i]->c_str()) << i;
            else
                EXPECT_EQ(addr[i], nullptr) << i;
        }
        auto *size = static_cast<const int32_t *>(object("tavel_i2c_" + name + "_addr_size"));
        ASSERT_EQ(size != nullptr, layout.sized);
        if (size) {
            EXPECT_EQ(static_cast<size_t>(*size), layout.addr.size());
        }
        for (const auto &[table, values] : {std::pair{"port", layout.port}, std::pair{"bus", layout.bus}}) {
            auto *bytes = static_cast<const uint8_t *>(object("tavel_i2c_" + name + "_" + table));
            ASSERT_EQ(bytes != nullptr, values.has_value()) << table;
            for (size_t i = 0; values && i < values->size(); ++i)
                EXPECT_EQ(bytes[i], (*values)[i]) << table << " " << i;
        }
    }
    for (const ztest::i2c::Unit &u : ztest::i2c::units()) {
        auto *bytes = static_cast<const unsigned char *>(object("TAVEL_PFU_" + u.model));
        ASSERT_NE(bytes, nullptr) << u.model;
        EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + u.value.size()), u.value) << u.model;
    }
}

// The header declares each object with its length, as the data gives it.
TEST(I2cLayout, HeaderDeclaresTheLengths)
{
    EXPECT_EQ(sizeof tavel_i2c_pellam_addr / sizeof tavel_i2c_pellam_addr[0], 58u);
    EXPECT_EQ(sizeof tavel_i2c_venholt_addr / sizeof tavel_i2c_venholt_addr[0], 44u);
    EXPECT_EQ(tavel_i2c_venholt_addr_size, 44);
    EXPECT_EQ(sizeof tavel_i2c_dravon_port, 4u);
    EXPECT_EQ(sizeof tavel_i2c_dravon_trenk_port, 9u);
    EXPECT_EQ(sizeof tavel_i2c_pellam_bus, 8u);
    EXPECT_EQ(sizeof tavel_i2c_venholt_bus, 6u);
}

} // namespace
