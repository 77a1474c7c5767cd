// The forty process tables as compiled, the selection of the running table,
// and the lookups between tags and names with their edge cases.
#include <gtest/gtest.h>

#include <zorvo/platform.h>
#include <zorvo/procutil.h>

#include <zproc_tables.h>

#include "chassis_dir.h"
#include "process.h"
#include "subtype_names.h"
#include "trace_capture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using zorvo::proctables::kTables;
using ztest::TracedMessage;

// A name that is not in kTables records a failure without stopping the test and gives null, so the
// caller's comparison still runs.
const zproc_entry *table(const char *name)
{
    for (const auto &t : kTables) {
        if (strcmp(t.name, name) == 0)
            return t.table;
    }
    ADD_FAILURE() << "no table " << name;
    return nullptr;
}

// The first record of `t` in table order with this tag name, or null.
const zproc_entry *find(const zproc_entry *t, const char *tag_name)
{
    // The walk covers the zero-filled records too, whose tag name is the empty text, so searching
    // for "" would find the first of them.
    for (uint32_t i = 0; i < ZPROC_TABLE_SIZE; ++i) {
        if (strcmp(t[i].tag_name, tag_name) == 0)
            return &t[i];
    }
    return nullptr;
}

bool has_tag(const zproc_entry *t, uint32_t tag)
{
    for (uint32_t i = 0; i < ZPROC_TABLE_SIZE; ++i) {
        // The in_use check matters for tag 0: a zero-filled record also holds tag 0, and without
        // the check each table with such a record would seem to define it.
        if (t[i].in_use && t[i].tag == tag)
            return true;
    }
    return false;
}

// A text field: terminated, and zero after its terminator.
::testing::AssertionResult clean_text(const char (&field)[ZPROC_TEXT_SIZE])
{
    // Taking the field as an array reference keeps its size, so strnlen stops at the end of the
    // field and returns that size when no terminator is there. For "bgp" n is 3, and the bytes
    // from 3 to the end must be zero.
    size_t n = strnlen(field, sizeof field);
    if (n == sizeof field)
        return ::testing::AssertionFailure() << "not terminated";
    for (size_t i = n; i < sizeof field; ++i) {
        if (field[i] != '\0')
            return ::testing::AssertionFailure() << "byte " << i << " after the text of \"" << field << "\"";
    }
    return ::testing::AssertionSuccess();
}

TracedMessage variant_failed()
{
    return {"procutil", 3, 0, 1, 7, "Failed to get image variant"};
}

// Keeps order and repeats, so a comparison with a one-element vector also proves that the message
// was traced only once.
std::vector<TracedMessage> procutil_messages(const std::vector<TracedMessage> &all, int index)
{
    std::vector<TracedMessage> out;
    for (const auto &m : all) {
        if (m.module == "procutil" && m.index == index)
            out.push_back(m);
    }
    return out;
}

// Every table: its count of defined records, which stand first, zero records
// after them, one record per tag, no reserved tag, names of the right form,
// one tag name per tag across all tables.
TEST(ProcessTables, InvariantsOfAllForty)
{
    // The expected counts are written out by hand, apart from the tables, so adding or removing a
    // record means changing the number here as well. A table name missing from this map makes at()
    // throw below, which fails the test.
    const std::map<std::string, uint32_t> counts = {
        {"tavel", 118},   {"orrin", 71},       {"quilla", 63},      {"ostrel", 103},  {"marlet", 59},
        {"fennic", 106},  {"doverin", 44},     {"lusk", 86},        {"arben", 112},   {"corvel", 96},
        {"palisk", 96},   {"tiveron", 99},     {"brannoc", 113},    {"yselle", 63},   {"drummel", 58},
        {"kaspen", 62},   {"olvar", 58},       {"venholt", 102},    {"tessel1", 92},  {"tessel2", 92},
        {"halden", 57},   {"pimbrel", 102},    {"quennet", 104},    {"astrel", 62},   {"lumberg", 73},
        {"ivrel", 12},    {"drossen", 98},     {"melk", 97},        {"orvinne", 98},  {"vastrel", 77},
        {"gorrin", 79},   {"tembra", 96},      {"hollin_adv", 92},  {"hollin_lite", 82}, {"nimbrel", 82},
        {"kolbeck", 102}, {"arvello", 110},    {"dessa", 106},      {"wendric", 92},  {"ulvo", 112},
    };
    ASSERT_EQ(std::size(kTables), counts.size());
    const std::regex tag_name("ZPROC_[A-Z][A-Z0-9_]*");
    const std::regex short_name("[a-z][a-z0-9_]*");
    const zproc_entry zero = {};
    // These two maps and the address set outlive the loop and so compare the tables with each
    // other, while the set of tags below is made anew for each table.
    std::map<uint32_t, std::string> name_of_tag;
    std::map<std::string, uint32_t> tag_of_name;
    std::set<const zproc_entry *> addresses;

    for (const auto &info : kTables) {
        SCOPED_TRACE(info.name);
        const zproc_entry *t = info.table;
        EXPECT_EQ(info.fetch(), t) << "the fetch function returns another table";
        EXPECT_TRUE(addresses.insert(t).second) << "two tables at one address";
        EXPECT_EQ(info.defined, counts.at(info.name));
        std::set<uint32_t> tags;
        for (uint32_t i = 0; i < info.defined; ++i) {
            const zproc_entry &r = t[i];
            SCOPED_TRACE(r.tag_name);
            EXPECT_EQ(r.in_use, 1u);
            EXPECT_LT(r.tag, ZPROC_TABLE_SIZE);
            // Tags 40 to 45 may not stand in any record, although the lookups treat 41 and 42 as
            // valid tags.
            EXPECT_FALSE(r.tag >= 40 && r.tag <= 45);
            EXPECT_TRUE(tags.insert(r.tag).second) << "tag " << r.tag << " twice";
            // Going through pointers to the arrays keeps their type, which clean_text needs to
            // know the size; a plain char pointer would not bind to its parameter.
            for (const auto *f : {&r.tag_name, &r.name_short, &r.name_long, &r.name_proc, &r.tracelog_size,
                                  &r.max_tracelog_num, &r.instances})
                EXPECT_TRUE(clean_text(*f));
            EXPECT_TRUE(std::regex_match(r.tag_name, tag_name));
            EXPECT_TRUE(std::regex_match(r.name_short, short_name));
            // An empty executable name in a defined record could answer the lookup of "" before
            // the zero-filled records do, and those must give tag 0.
            EXPECT_NE(r.name_proc[0], '\0');
            EXPECT_LE(r.service_flag, 1u);
            // emplace inserts only when the tag is new and otherwise returns the entry already
            // there. The first table to use a tag therefore fixes its name, and a later table that
            // gives, say, tag 7 another name fails the comparison.
            auto [it, fresh] = name_of_tag.emplace(r.tag, r.tag_name);
            EXPECT_EQ(it->second, r.tag_name) << "tag " << r.tag << " has two names";
            auto [jt, fresh_name] = tag_of_name.emplace(r.tag_name, r.tag);
            EXPECT_EQ(jt->second, r.tag) << r.tag_name << " names two tags";
        }
        // The assertion ends the test at the first record that is not zero, instead of reporting
        // every record after it.
        for (uint32_t i = info.defined; i < ZPROC_TABLE_SIZE; ++i)
            ASSERT_EQ(memcmp(&t[i], &zero, sizeof zero), 0) << "record " << i << " is not zero";
    }
    EXPECT_EQ(tag_of_name.at("ZPROC_MULTI_THREAD_TEST"), ZPROC_MULTI_THREAD_TEST);
}

// The table of each family, each selection in a process of its own.
TEST(ProcessTables, EachFamilySelectsItsTable)
{
    std::vector<std::pair<int, const char *>> cases;
    for (const auto &t : kTables) {
        // Tables with a negative family are left out, as there is no board to set up for them
        // here.
        if (t.family >= 0)
            cases.emplace_back(t.family, t.name);
    }
    cases.emplace_back(ZORVO_FAMILY_UNKNOWN, "tavel"); // as 22 and 30, which no board gives
    for (const auto &c : cases) {
        int family = c.first;
        const char *name = c.second;
        ztest::ChassisDir chassis;
        if (family == ZORVO_FAMILY_UNKNOWN) {
            // A failing read of the subtype is a sure way to the unknown family, whatever names
            // the catalogue holds.
            chassis.fault("board/subtype", EIO);
        } else {
            ztest::board_of_family(chassis, family);
            // Family 0 also looks at the variant. A recorded value other than "orrin" keeps it on
            // its own table and spares the error path for an unreadable variant.
            chassis.set("hwprop/etc/image/variant", "standard");
        }
        // Looked up before the child starts, so that a missing table is recorded as a failure in
        // the parent; the child reports through its exit status alone.
        const zproc_entry *want = table(name);
        // The selection is kept for the life of a process, so a loop without children would see
        // the first family's table in every later case.
        int status = ztest::run_in_child([&] {
            // Status 2 tells a board that was set up wrongly from a wrong table, which gives 1.
            if (get_platform_family() != family)
                _exit(2);
            _exit(zorvo_get_proclist() == want ? 0 : 1);
        });
        EXPECT_EQ(status, 0) << "family " << family << " table " << name;
    }
}

// The variant must equal "orrin" exactly: a longer value, an empty one and none at all keep tavel.
TEST(ProcessTables, OrrinVariantOnFamilyZero)
{
    const struct {
        const char *variant; // null: not recorded
        const char *table;
    } cases[] = {{"orrin", "orrin"}, {"orrin2", "tavel"}, {"", "tavel"}, {nullptr, "tavel"}};
    for (const auto &c : cases) {
        ztest::ChassisDir chassis;
        chassis.board(ztest::first_subtype(zorvo::catalogue::Decides::family, 0));
        if (c.variant)
            chassis.set("hwprop/etc/image/variant", c.variant);
        const zproc_entry *want = table(c.table);
        int status = ztest::run_in_child([&] { _exit(zorvo_get_proclist() == want ? 0 : 1); });
        EXPECT_EQ(status, 0) << (c.variant ? c.variant : "(none)");
    }
}

// An unreadable variant falls back to tavel once, with one message; the
// selection is never made again, even when the variant becomes readable.
TEST(ProcessTables, UnreadableVariantSelectsTavelOnce)
{
    ztest::ChassisDir chassis;
    chassis.board(ztest::first_subtype(zorvo::catalogue::Decides::family, 0));
    chassis.fault("hwprop/etc/image/variant", EIO);
    ztest::TraceMark mark;
    // This call makes the selection, so the test needs a process in which no table has been
    // selected yet.
    EXPECT_EQ(zorvo_get_proclist(), zproc_tavel_zproclist);
    chassis.set("hwprop/etc/image/variant", "orrin");
    // Removing this entry lifts the fault set above. The variant would now read as "orrin", so a
    // second selection would give another table and be noticed.
    chassis.remove("hwprop/etc/image/variant.errno");
    EXPECT_EQ(zorvo_proctag_str_to_enum("ZPROC_BGP"), 7u);
    EXPECT_EQ(zorvo_get_proclist(), zproc_tavel_zproclist);
    // The single message covers three calls that need the table: the failed selection counts as
    // made and is not tried again.
    EXPECT_EQ(procutil_messages(mark.since(), 7), std::vector<TracedMessage>{variant_failed()});
}

// Threads that race on first use all get the one table.
TEST(ProcessTables, ConcurrentFirstUse)
{
    // The slots exist before the first thread starts and the vector never grows, so the references
    // stay valid. Each thread writes only its own slot, and the joins come before the reads.
    std::vector<const zproc_entry *> seen(8);
    std::vector<std::thread> threads;
    for (auto &s : seen)
        threads.emplace_back([&s] { s = zorvo_get_proclist(); });
    for (auto &t : threads)
        t.join();
    for (const auto *s : seen)
        EXPECT_EQ(s, zproc_tavel_zproclist);
}

// Lookups that need no table select none: an unreadable board would report
// its failure when the table is selected.
TEST(ProcessLookups, AnswersThatSelectNothing)
{
    ztest::ChassisDir chassis;
    chassis.fault("board/subtype", EIO);
    ztest::TraceMark mark;
    EXPECT_EQ(zorvo_proctag_str_to_enum(nullptr), ZPROC_NONE);
    EXPECT_EQ(zorvo_procname_str_to_enum(nullptr), ZPROC_NONE);
    // This name is known without a record, so it can be given before a table is selected.
    EXPECT_STREQ(zorvo_proctag_enum_to_str(ZPROC_TEST), "ZPROC_TEST");
    EXPECT_EQ(zorvo_proclist_size(), 293u);
    EXPECT_EQ(mark.since(), std::vector<TracedMessage>{}) << "the table was selected";
    // The short name can only come from a record, so this call forces the selection. ZPROC_TEST
    // has no record in the table, hence null, and the faulty board now leaves its messages.
    EXPECT_EQ(zorvo_proctag_to_name_short(ZPROC_TEST), nullptr);
    EXPECT_NE(mark.since(), std::vector<TracedMessage>{}) << "the table was not selected";
    EXPECT_EQ(zorvo_proclist_size(), 293u);
}

TEST(ProcessLookups, ByTagOnTavel)
{
    const zproc_entry *bgp = find(zproc_tavel_zproclist, "ZPROC_BGP");
    ASSERT_NE(bgp, nullptr);
    // These compare addresses, not texts: the lookups hand out pointers into the table's own
    // record, not copies.
    EXPECT_EQ(zorvo_proctag_enum_to_str(bgp->tag), bgp->tag_name);
    EXPECT_EQ(zorvo_proctag_to_name_short(bgp->tag), bgp->name_short);
    EXPECT_EQ(zorvo_proctag_to_name_long(bgp->tag), bgp->name_long);
    EXPECT_EQ(zorvo_proctag_to_name_proc(bgp->tag), bgp->name_proc);
    EXPECT_STREQ(bgp->name_short, "bgp");
    // Besides the special tags, 40 is in range but has no record, 293 equals the reported table
    // size and so is the first tag past the end, and 1000 lies well beyond it.
    for (uint32_t tag : {ZPROC_ANY, ZPROC_NONE, ZPROC_UNKNOWN, 40u, 293u, 1000u}) {
        EXPECT_EQ(zorvo_proctag_enum_to_str(tag), nullptr) << tag;
        EXPECT_EQ(zorvo_proctag_to_name_short(tag), nullptr) << tag;
        EXPECT_EQ(zorvo_proctag_to_name_long(tag), nullptr) << tag;
        EXPECT_EQ(zorvo_proctag_to_name_proc(tag), nullptr) << tag;
    }
    // ZPROC_SELF stands for the own tag.
    zorvo_set_zproc_tag_cache(bgp->tag);
    EXPECT_EQ(zorvo_proctag_enum_to_str(ZPROC_SELF), bgp->tag_name);
    EXPECT_EQ(zorvo_proctag_to_name_proc(ZPROC_SELF), bgp->name_proc);
    zorvo_set_zproc_tag_cache(ZPROC_TEST);
    // ZPROC_TEST has a fixed name but no record, so the first lookup gives a text and the next one
    // null. The text is no part of the table, so it is compared by content.
    EXPECT_STREQ(zorvo_proctag_enum_to_str(ZPROC_SELF), "ZPROC_TEST");
    EXPECT_EQ(zorvo_proctag_to_name_short(ZPROC_SELF), nullptr);
}

TEST(ProcessLookups, ByName)
{
    // Names must match whole and in case: a lower-case form, a trailing blank or a missing letter
    // gives ZPROC_NONE. The result 0 is ambiguous, as it is both the tag of ZPROC_CHASSIS_MGR and
    // the answer to an empty name.
    const struct {
        const char *name;
        uint32_t tag;
    } cases[] = {
        {"ZPROC_BGP", 7},
        {"ZPROC_CHASSIS_MGR", 0},
        {"ZPROC_MULTI_THREAD_TEST", ZPROC_MULTI_THREAD_TEST},
        {"ZPROC_SELF", ZPROC_SELF},
        {"ZPROC_ANY", ZPROC_ANY},
        {"ZPROC_UNKNOWN", ZPROC_UNKNOWN},
        {"ZPROC_TEST", ZPROC_TEST},
        {"ZPROC_NONE", ZPROC_NONE},
        {"ZPROC_NO_SUCH_PROCESS", ZPROC_NONE},
        {"zproc_bgp", ZPROC_NONE},
        {"ZPROC_BGP ", ZPROC_NONE},
        {"ZPROC_BG", ZPROC_NONE},
        {"", 0}, // the zero-filled records
    };
    for (const auto &c : cases)
        EXPECT_EQ(zorvo_proctag_str_to_enum(c.name), c.tag) << '"' << c.name << '"';
}

// Several records name the CLI's executable: the first in table order wins.
TEST(ProcessLookups, ByExecutableFirstRecordWins)
{
    const zproc_entry *first = nullptr;
    int named = 0;
    for (uint32_t i = 0; i < ZPROC_TABLE_SIZE; ++i) {
        if (strcmp(zproc_tavel_zproclist[i].name_proc, "zcli") == 0) {
            first = first ? first : &zproc_tavel_zproclist[i];
            ++named;
        }
    }
    // With fewer than two such records the test could not show which one wins; the check also
    // ensures that `first` is set before it is used.
    ASSERT_GE(named, 2);
    EXPECT_EQ(zorvo_procname_str_to_enum("zcli"), first->tag);
    EXPECT_EQ(zorvo_procname_str_to_enum("bgpd"), 7u);
    // Short names and tag names are not searched here: "bgp" and "ZPROC_BGP" belong to the record
    // whose executable is "bgpd".
    EXPECT_EQ(zorvo_procname_str_to_enum("bgp"), ZPROC_NONE);
    EXPECT_EQ(zorvo_procname_str_to_enum("ZPROC_BGP"), ZPROC_NONE);
    EXPECT_EQ(zorvo_procname_str_to_enum(""), 0u);
}

// ivrel's table has no record of tag 0: its zero-filled records answer for
// it, with empty texts. Tag 120 is known by name all the same.
TEST(ProcessLookups, TableWithoutTagZero)
{
    ztest::ChassisDir chassis;
    ztest::board_of_family(chassis, ZORVO_FAMILY_IVREL);
    ASSERT_EQ(zorvo_get_proclist(), zproc_ivrel_zproclist);
    // Both premises are checked first, because the answers below mean something only while the
    // table lacks these two tags.
    ASSERT_FALSE(has_tag(zproc_ivrel_zproclist, 0));
    ASSERT_FALSE(has_tag(zproc_ivrel_zproclist, ZPROC_MULTI_THREAD_TEST));
    EXPECT_STREQ(zorvo_proctag_enum_to_str(0), "");
    EXPECT_STREQ(zorvo_proctag_to_name_short(0), "");
    EXPECT_STREQ(zorvo_proctag_to_name_proc(0), "");
    EXPECT_EQ(zorvo_proctag_str_to_enum(""), 0u);
    EXPECT_EQ(zorvo_procname_str_to_enum(""), 0u);
    EXPECT_EQ(zorvo_proctag_str_to_enum("ZPROC_MULTI_THREAD_TEST"), ZPROC_MULTI_THREAD_TEST);
    // The two directions differ: the name gives its tag without a record, but the tag gives a name
    // only from a record.
    EXPECT_EQ(zorvo_proctag_enum_to_str(ZPROC_MULTI_THREAD_TEST), nullptr);
    EXPECT_EQ(zorvo_proctag_str_to_enum("ZPROC_CHASSIS_MGR"), ZPROC_NONE);
}

TEST(ProcessLookups, DynamicTestLaunchNamesAreTests)
{
    // An empty value is enough, as only the presence of the variable counts. Names that are known
    // keep their tags, and only those that would give ZPROC_NONE become ZPROC_TEST; a null name
    // stays ZPROC_NONE.
    setenv("DYNAMIC_TEST_LAUNCH", "", 1);
    EXPECT_EQ(zorvo_proctag_str_to_enum("ZPROC_NO_SUCH_PROCESS"), ZPROC_TEST);
    EXPECT_EQ(zorvo_proctag_str_to_enum("anything"), ZPROC_TEST);
    EXPECT_EQ(zorvo_proctag_str_to_enum("ZPROC_TEST"), ZPROC_TEST);
    EXPECT_EQ(zorvo_proctag_str_to_enum("ZPROC_BGP"), 7u);
    EXPECT_EQ(zorvo_proctag_str_to_enum("ZPROC_ANY"), ZPROC_ANY);
    EXPECT_EQ(zorvo_proctag_str_to_enum(nullptr), ZPROC_NONE);
    unsetenv("DYNAMIC_TEST_LAUNCH");
    // The variable is read at each lookup, so unsetting it takes effect at once in the same
    // process.
    EXPECT_EQ(zorvo_proctag_str_to_enum("anything"), ZPROC_NONE);
}

TEST(ProcessLookups, Validity)
{
    // The cases sit on both sides of each boundary: 39 and 40, 42 and 43, 292 and 293. Tag 120 is
    // not valid here although its name is known, and the largest value must fail the range check.
    const struct {
        uint32_t tag;
        int valid;
    } cases[] = {{0, 1}, {7, 1}, {39, 1}, {40, 0}, {41, 1}, {42, 1}, {43, 0}, {44, 0},
                 {45, 0}, {46, 0}, {120, 0}, {292, 0}, {293, 0}, {0xFFFFFFFF, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(zorvo_proctag_valid(c.tag), c.valid) << c.tag;
}

} // namespace
