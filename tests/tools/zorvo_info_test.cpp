// zorvo-info: the platform summary on the built-in board and on a board of
// every family, the database roots, and the subtype catalogue listing; the
// simulated chassis that ship in examples/chassis.
#include <gtest/gtest.h>

#include <board_subtypes.h>
#include <zorvo/env.h>
#include <zorvo/hwprop.h>
#include <zorvo/i2c.h>
#include <zorvo/i2c_tables.h>
#include <zorvo/platform.h>
#include <zproc_tables.h>

#include "chassis_dir.h"
#include "process.h"
#include "subtype_names.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using zorvo::catalogue::Decides;
using zorvo::catalogue::kFamilyWords;
using zorvo::catalogue::kSubtypeChain;

// Matches on the whole key at the start of a line, colon included, so "db root:" does not pick up
// the line "db root (loc):". The first match counts, and its value starts at the first non-space
// after the key, whatever the column padding. A missing line comes back as a readable text that
// equals no expected value, so the failing comparison itself names the key.
std::string summary_value(const std::string &out, const std::string &key)
{
    for (const std::string &l : ztest::lines_of(out)) {
        if (l.rfind(key, 0) == 0)
            return l.substr(l.find_first_not_of(' ', key.size()));
    }
    return "(no line " + key + ")";
}

// Every variable that the database roots depend on.
const char *const kDbVariables[] = {"ZORVO_BAY_LOCAL", "ZORVO_RAMFS_DIR", "ZORVO_TDLDB_PATH", "ZORVO_TDLDB_RCOW_PATH",
                                    "ZORVO_FRU_LOCAL", "ZORVO_SLOT_LOCAL", "DB_HUGETLB", "ZORVO_TDLDB_HUGETLBFS_PATH",
                                    "ZORVO_TDLDB_HUGETLBFS_OVERFLOW_PATH", "DYNAMIC_TEST_LAUNCH"};

using DbEnv = std::vector<std::pair<const char *, const char *>>;

// `base`, then `more`.
DbEnv joined(const DbEnv &base, DbEnv more)
{
    // The base goes in front because set_db_env applies the pairs in order and overwrites: a name
    // that is in both lists ends with the value from `more`.
    more.insert(more.begin(), base.begin(), base.end());
    return more;
}

// Exactly the variables of `env` are set.
void set_db_env(const DbEnv &env)
{
    // Everything is cleared first, so nothing from the caller's shell or from an earlier case
    // reaches the tool. A variable that a case sets but kDbVariables does not list would stay set
    // for the following cases, so a new one belongs in both places.
    for (const char *v : kDbVariables)
        unsetenv(v);
    // An empty value still sets the variable, which is not the same as leaving it out: the
    // DB_HUGETLB cases depend on this.
    for (const auto &[name, value] : env)
        setenv(name, value, 1);
}

// The tab-separated fields of a line.
std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string> f;
    // Empty fields are kept: "a\t\tb" gives "a", "" and "b", and an empty line gives one empty
    // field. A count of fields is therefore a count of tabs plus one.
    for (size_t start = 0;;) {
        size_t tab = line.find('\t', start);
        // For the last field tab is npos, and npos - start is still at least as long as the rest
        // of the line; substr cuts it to what is there.
        f.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos)
            return f;
        start = tab + 1;
    }
}

TEST(ZorvoInfo, DefaultBoardIsTavel)
{
    // The tool inherits this process's environment, so a directory left by the caller would
    // replace the built-in board.
    unsetenv("ZORVO_CHASSIS_DIR");
    ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, {});
    // The status is the raw wait status, and 0 means a normal exit with code 0. The tool's
    // standard error is shown when it is anything else.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_value(r.out, "platform family:"), "0 tavel");
    EXPECT_EQ(summary_value(r.out, "location:"), "cc1.0");
}

TEST(ZorvoInfo, EveryFamilyOnItsBoard)
{
    // Goes through the family numbers below the unknown one, with a new chassis for each so that
    // no image type or vtype of one board is left for the next. Family 9, for example, gets the
    // first subtype that is decided by vtype, together with the vtype PALISK, and the summary must
    // then begin with 9.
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
    // Only the read of the subtype fails. The tool must still end with status 0 and report the
    // failure in the summary, with family 39 standing for a board it cannot tell.
    chassis.fault("board/subtype", EIO);
    ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_value(r.out, "platform family:"), "39 unknown");
    EXPECT_EQ(summary_value(r.out, "board subtype:"), "(unreadable: Input/output error)");
    EXPECT_EQ(summary_value(r.out, "board vtype:"), "(none)");
}

// A mistyped ZORVO_CHASSIS_DIR is not taken for a board of family 0.
TEST(ZorvoInfo, AMissingChassisDirectoryIsAFailure)
{
    ztest::ChassisDir chassis;
    // The parent directory exists and only the last component is missing, so the error is sure to
    // be ENOENT. The variable is set after the chassis is made, so that this path is the one the
    // tool sees.
    std::string dir = (chassis.root() / "no-such-board").string();
    setenv("ZORVO_CHASSIS_DIR", dir.c_str(), 1);
    // Both commands need the board: the summary, and a process table asked for without a family.
    // Standard output must stay empty, so that a script cannot take part of an answer for a whole
    // one.
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"proctable"}}) {
        SCOPED_TRACE(args.empty() ? "summary" : args[0]);
        ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, args);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("ZORVO_CHASSIS_DIR=" + dir + ": " + strerror(ENOENT)), std::string::npos) << r.err;
    }
    // A table named by its family does not depend on the board.
    EXPECT_EQ(ztest::run_tool(ZORVO_INFO, {"proctable", "ivrel"}).status, 0);
}

// The pid of a run of zorvo-info with its output thrown away, and its status.
std::pair<pid_t, int> run_quietly(const std::vector<std::string> &args)
{
    // Forks here instead of calling run_tool, which does not hand back the pid: the name of the
    // trace file contains it, and the test has to look for exactly that file.
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        ztest::exec_argv(ztest::tool_argv(ZORVO_INFO, args));
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return {pid, status};
}

// A query leaves no trace in the shared default directory; ZTRACE_DIR (or
// ZTRACE_FILE) keeps one.
TEST(ZorvoInfo, KeepsATraceOnlyWhenAsked)
{
    // The main of the test binary sets ZTRACE_DIR for the whole process, and the child would
    // inherit it. Both variables must be gone for the tool to see that nobody asked for a trace.
    unsetenv("ZORVO_CHASSIS_DIR");
    unsetenv("ZTRACE_FILE");
    unsetenv("ZTRACE_DIR");
    auto [pid, status] = run_quietly({});
    EXPECT_EQ(status, 0);
    // The pid in the name keeps traces of other runs in the shared directory from deciding the
    // result.
    EXPECT_FALSE(std::filesystem::exists("/tmp/ztrace/zorvo-info." + std::to_string(pid) + ".ztr"));

    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char dir[] = "/tmp/zinfo-trace-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    setenv("ZTRACE_DIR", dir, 1);
    // Assigns to the names bound above, so the check below looks for the pid of this second run.
    std::tie(pid, status) = run_quietly({});
    unsetenv("ZTRACE_DIR");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::filesystem::exists(std::string(dir) + "/zorvo-info." + std::to_string(pid) + ".ztr"));
    std::filesystem::remove_all(dir);
}

// The listing is the catalogue in chain order: four tab-separated fields, each
// name once except the image-dependent subtype, in both of its steps.
TEST(ZorvoInfo, SubtypesListTheCatalogue)
{
    ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, {"subtypes"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = ztest::lines_of(r.out);
    // Must hold before front() and back() are used below, and it also shows that no rule of the
    // chain is dropped or listed twice.
    ASSERT_EQ(lines.size(), std::size(kSubtypeChain));
    // A set, because the image-dependent subtype is listed in two steps: the names are fewer than
    // the lines, and their number is compared with the catalogue's own count.
    std::set<std::string> names;
    int last_step = 0;
    for (const std::string &l : lines) {
        std::vector<std::string> f = fields(l);
        // Stops the test here on a wrong count, since the fields are indexed without a check
        // below.
        ASSERT_EQ(f.size(), 4u) << l;
        int step = std::stoi(f[0]);
        // Equal steps are allowed, because several names can belong to one step; only a step back
        // is an error.
        EXPECT_GE(step, last_step);
        last_step = step;
        // A dash stands where the rule gives no family number; a number must be below 39, the one
        // for unknown.
        EXPECT_TRUE(f[1] == "-" || std::stoi(f[1]) < 39) << l;
        EXPECT_EQ(f[2], step == 25 ? "prefix" : "exact") << l;
        names.insert(f[3]);
    }
    EXPECT_EQ(names.size(), zorvo::catalogue::kSubtypeNameCount);
    // The tab is part of the comparison, so that a step such as 30 does not pass for 3.
    EXPECT_EQ(lines.front().substr(0, 2), "3\t");
    EXPECT_EQ(lines.back().substr(0, 3), "27\t");
}

// The database roots of a process started in the tool's environment, or why
// it has none; an environment that would end a daemon does not end the tool.
TEST(ZorvoInfo, DatabaseRoots)
{
    // Leaves ZORVO_TDLDB_PATH out, so the database root falls back to /tmp/db. With bay0 as the
    // local bay, the plain case gives /tmp/db/bay0.
    const DbEnv all = {
        {"ZORVO_BAY_LOCAL", "bay0"},
        {"ZORVO_RAMFS_DIR", "/ramfs"},
        {"ZORVO_TDLDB_HUGETLBFS_PATH", "/huge"},
        {"ZORVO_TDLDB_HUGETLBFS_OVERFLOW_PATH", "/over"},
    };
    auto with = [&](DbEnv more) { return joined(all, std::move(more)); };
    // The last four members are the expected texts, in the order in which they are checked below.
    // A root that cannot be formed is expected as its reason in parentheses. In "dynamic launch"
    // the location "1 4 2" gives slot4 and bay2 in the location's root, while the other roots keep
    // bay0 from the environment.
    struct {
        const char *what;
        DbEnv env;
        bool per_slot;
        const char *location; // null: the built-in board's, cc1.0
        const char *db, *loc, *huge, *overflow;
    } cases[] = {
        {"nothing set", {}, false, nullptr, "(ZORVO_BAY_LOCAL not set)", "(ZORVO_RAMFS_DIR not set)",
         "(ZORVO_BAY_LOCAL not set)", "(ZORVO_BAY_LOCAL not set)"},
        {"every root", all, false, nullptr, "/tmp/db/bay0", "/ramfs/cc/tdldb/bay0", "/huge/bay0", "/over/bay0"},
        {"huge pages", with({{"DB_HUGETLB", ""}}), false, nullptr, "/huge/bay0", "/ramfs/cc/tdldb/bay0", "/huge/bay0",
         "/over/bay0"},
        {"huge pages without their root", {{"ZORVO_BAY_LOCAL", "bay0"}, {"DB_HUGETLB", ""}}, false, nullptr,
         "(DB_HUGETLB set, ZORVO_TDLDB_HUGETLBFS_PATH not set)", "(ZORVO_RAMFS_DIR not set)",
         "(ZORVO_TDLDB_HUGETLBFS_PATH not set)", "(ZORVO_TDLDB_HUGETLBFS_OVERFLOW_PATH not set)"},
        {"per slot, no local FRU", all, true, nullptr, "(per-slot chassis, ZORVO_FRU_LOCAL not set)",
         "/ramfs/cc/tdldb/slot1/bay0", "/huge/bay0", "/over/bay0"},
        {"per slot, control card",
         with({{"ZORVO_FRU_LOCAL", "ZORVO_FRU_CC"}, {"ZORVO_SLOT_LOCAL", "slot1"}, {"ZORVO_TDLDB_PATH", "/db"}}), true,
         nullptr, "/db/slot1/bay0", "/ramfs/cc/tdldb/slot1/bay0", "/huge/bay0", "/over/bay0"},
        {"dynamic launch", with({{"DYNAMIC_TEST_LAUNCH", ""}}), false, "1 4 2", "/tmp/db/bay0",
         "/ramfs/lc/slot4/bay2/db/bay2/", "/huge/bay0", "/over/bay0"},
        {"fan tray", all, false, "3 1 0", "/tmp/db/bay0", "(none for this location)", "/huge/bay0", "/over/bay0"},
        {"no location", all, false, "", "/tmp/db/bay0", "(unreadable: Invalid argument)", "/huge/bay0", "/over/bay0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case: the per-slot attribute is only ever set, never taken back, and
        // would otherwise carry over to the cases that follow.
        ztest::ChassisDir chassis;
        chassis.board("TVL-7100");
        // Null and "" differ here: null writes the location of the built-in board, while "" writes
        // an empty one, which the tool must report as unreadable.
        chassis.set("location", c.location ? c.location : "2 1 0");
        if (c.per_slot)
            chassis.set("attrs/VESKKEY_CHASSIS_ATTRS_CC_DATABASE_PER_SLOT", "1");
        set_db_env(c.env);
        ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, {});
        // Holds for the cases without roots too: a root that is missing is something to report,
        // not a failure of the tool.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(summary_value(r.out, "db root:"), c.db);
        EXPECT_EQ(summary_value(r.out, "db root (loc):"), c.loc);
        EXPECT_EQ(summary_value(r.out, "hugetlbfs root:"), c.huge);
        EXPECT_EQ(summary_value(r.out, "overflow root:"), c.overflow);
    }
    // The environment belongs to the whole test process, so the last case's variables must not
    // reach the tests that run after this one.
    set_db_env({});
}

// The simulated chassis that ship with the library (examples/chassis), each as
// its README describes it.
std::string example_chassis(const char *name)
{
    return std::string(ZORVO_EXAMPLE_CHASSIS) + "/" + name;
}

TEST(ZorvoInfo, ExampleChassis)
{
    // ZORVO_TDLDB_PATH is set here, so the database roots start with /db and not with the default
    // /tmp/db.
    const DbEnv roots = {
        {"ZORVO_BAY_LOCAL", "bay0"}, {"ZORVO_RAMFS_DIR", "/ramfs"}, {"ZORVO_TDLDB_PATH", "/db"}};
    auto with = [&](DbEnv more) { return joined(roots, std::move(more)); };
    // The per-slot chassis appears twice: without a local FRU it has no database root, and with
    // one the root gains the slot, /db/slot2/bay0. On quilla-snapshot the two roots differ in
    // their bay: the first takes bay0 from the environment, the second bay1 from the location
    // lc3.1.
    struct {
        const char *chassis;
        DbEnv env;
        const char *family, *subtype, *location, *db, *loc;
    } cases[] = {
        {"tavel", roots, "0 tavel", "TVL-7500", "cc0.0", "/db/bay0", "/ramfs/cc/tdldb/bay0"},
        {"kaspen-per-slot", roots, "14 kaspen", "KSP-300", "cc2.0", "(per-slot chassis, ZORVO_FRU_LOCAL not set)",
         "/ramfs/cc/tdldb/slot2/bay0"},
        {"kaspen-per-slot", with({{"ZORVO_FRU_LOCAL", "ZORVO_FRU_CC"}, {"ZORVO_SLOT_LOCAL", "slot2"}}), "14 kaspen",
         "KSP-300", "cc2.0", "/db/slot2/bay0", "/ramfs/cc/tdldb/slot2/bay0"},
        {"quilla-snapshot", roots, "1 quilla", "QLA-220", "lc3.1", "/db/bay0", "/ramfs/lc/tdldb/bay1"},
        {"venholt", roots, "16 venholt", "VNH-40", "cc1.0", "/db/bay0", "/ramfs/cc/tdldb/bay0"},
        {"subtype-fault", roots, "39 unknown", "(unreadable: Input/output error)", "cc1.0", "/db/bay0",
         "/ramfs/cc/tdldb/bay0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chassis);
        // setenv copies the value, so the temporary string may go at the end of the statement.
        setenv("ZORVO_CHASSIS_DIR", example_chassis(c.chassis).c_str(), 1);
        set_db_env(c.env);
        ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, {});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(summary_value(r.out, "platform family:"), c.family);
        EXPECT_EQ(summary_value(r.out, "board subtype:"), c.subtype);
        EXPECT_EQ(summary_value(r.out, "image type:"), "kestrane");
        EXPECT_EQ(summary_value(r.out, "location:"), c.location);
        EXPECT_EQ(summary_value(r.out, "db root:"), c.db);
        EXPECT_EQ(summary_value(r.out, "db root (loc):"), c.loc);
    }
    unsetenv("ZORVO_CHASSIS_DIR");
    set_db_env({});
}

// The snapshot-capable chassis's expression, ^cfg_, decides which named
// databases go under the RCOW root.
TEST(ExampleChassis, RcowExpressionChoosesTheRoot)
{
    setenv("ZORVO_CHASSIS_DIR", example_chassis("quilla-snapshot").c_str(), 1);
    // Calls the library in this process, with no tool in between, so the variables are set for the
    // test itself. ZORVO_BAY_LOCAL stays unset, since the bay is passed as an argument.
    set_db_env({{"ZORVO_TDLDB_PATH", "/db"}, {"ZORVO_TDLDB_RCOW_PATH", "/rcow"}});
    // The expression is anchored and case-sensitive: "cfg_" alone matches, "routes_cfg_" has it in
    // the wrong place and "CFG_routes" in the wrong case. A null name asks for the bay's directory
    // itself, which lies under the ordinary root.
    const struct {
        const char *db, *path;
    } cases[] = {
        {"cfg_routes", "/rcow/bay1/cfg_routes"},
        {"cfg_", "/rcow/bay1/cfg_"},
        {"routes_cfg_", "/db/bay1/routes_cfg_"},
        {"CFG_routes", "/db/bay1/CFG_routes"},
        {"stats", "/db/bay1/stats"},
        {nullptr, "/db/bay1"},
    };
    for (const auto &c : cases) {
        char path[256];
        // The check is on the returned pointer, not on the buffer; EXPECT_STREQ accepts a null one
        // and reports it as a mismatch.
        const char *got = env_tdl_database_path_for_bay(c.db, "bay1", path, sizeof path);
        EXPECT_STREQ(got, c.path) << (c.db ? c.db : "(root)");
    }
    unsetenv("ZORVO_CHASSIS_DIR");
    set_db_env({});
}

// The venholt board's property store holds I2C codes that select the venholt
// layout: its address table of 44 entries, its port and bus tables.
TEST(ExampleChassis, VenholtCodesSelectItsLayout)
{
    setenv("ZORVO_CHASSIS_DIR", example_chassis("venholt").c_str(), 1);
    hwprop_handle_t h;
    // The handle is used by every read below, so the test cannot go on without it.
    ASSERT_EQ(hwprop_initialize(0, &h), 0);
    // The store holds the codes as text, while the I2C tables are chosen by number.
    auto code = [&](const char *property) {
        char text[16] = {};
        EXPECT_EQ(hwprop_get_string(h, "etc/i2c", property, text, sizeof text), 0) << property;
        return static_cast<int32_t>(std::stoi(text));
    };
    int32_t card = code("card_type"), fp = code("fp_subtype"), board = code("board_subtype"),
            chassis = code("chassis_type");
    // The four codes are plain integers by now, so neither the store nor the chassis directory is
    // needed for the table checks.
    hwprop_terminate(h);
    unsetenv("ZORVO_CHASSIS_DIR");

    // Selects the tables that the lookups below read, so it has to come before them.
    tavel_i2c_addr_init(card, fp, board, chassis);
    // Fixes the size on its own, because the loop below takes its bound from the same variable and
    // would pass over a shorter table without a word.
    ASSERT_EQ(tavel_i2c_venholt_addr_size, 44);
    // Compares pointers, not text: the lookup must hand out the entries of the venholt table
    // itself, not equal strings from another layout.
    for (int32_t i = 0; i < tavel_i2c_venholt_addr_size; ++i)
        EXPECT_EQ(tavel_i2c_addr(i), tavel_i2c_venholt_addr[i]) << i;
    // Valid indexes are 0 to 43, so 44 is the first one past the end and must give null.
    EXPECT_EQ(tavel_i2c_addr(44), nullptr);
    EXPECT_STREQ(tavel_i2c_addr(21), "2-0058");
    for (int32_t i = 0; i < static_cast<int32_t>(std::size(tavel_i2c_venholt_port)); ++i)
        EXPECT_EQ(tavel_i2c_port(i), tavel_i2c_venholt_port[i]) << i;
    for (int32_t i = 0; i < static_cast<int32_t>(std::size(tavel_i2c_venholt_bus)); ++i)
        EXPECT_EQ(tavel_i2c_bus(i), tavel_i2c_venholt_bus[i]) << i;
}

// The summary names the tool's own tag: stamped ZPROC_ZORVO_INFO, which the
// ivrel table does not hold.
TEST(ZorvoInfo, OwnTag)
{
    unsetenv("ZORVO_CHASSIS_DIR");
    // Looked up in the table and not written as a number, so that the expected line follows the
    // table if its tags change. If the name is not found, ZPROC_NONE stays and the comparison
    // below fails.
    uint32_t tag = ZPROC_NONE;
    for (uint32_t i = 0; i < ZPROC_TABLE_SIZE; ++i) {
        if (std::string(zproc_tavel_zproclist[i].tag_name) == "ZPROC_ZORVO_INFO")
            tag = zproc_tavel_zproclist[i].tag;
    }
    ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_value(r.out, "own tag:"), std::to_string(tag) + " ZPROC_ZORVO_INFO");

    // Made only after the first run, which needs the built-in board. On this one the tool still
    // prints its number, but with "(none)" where the name would be.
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
    // A table can be asked for by name or by number, and "ivrel" and "25" must give the same one.
    // With no family the board decides, here the built-in one of family 0, so the result equals
    // that of "0". Family 30 shares that table as well.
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
        // The rows are indexed by record below, so a wrong count has to end the test first.
        ASSERT_EQ(rows.size(), c.defined) << c.args.back();
        // Row i is compared with record i, which holds because the defined records are the first
        // ones of each table.
        for (uint32_t i = 0; i < c.defined; ++i) {
            const zproc_entry &e = c.table[i];
            // The tag and the service flag are numbers and the other seven fields are text; all
            // are compared as the tool prints them.
            std::vector<std::string> want = {std::to_string(e.tag), e.tag_name,     e.name_short,
                                             e.name_long,           e.name_proc,    e.tracelog_size,
                                             e.max_tracelog_num,    e.instances,    std::to_string(e.service_flag)};
            ASSERT_EQ(fields(rows[i]), want) << c.args.back() << " record " << i;
        }
    }
    // An unknown word, numbers outside the range, an empty argument, and digits with a letter
    // after them, which a parser that stops at the first non-digit would take for 7.
    for (const char *bad : {"nosuch", "40", "-1", "", "007x"}) {
        ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, {"proctable", bad});
        // Status 2 marks a wrong command line, as opposed to status 1 for a failure such as a
        // missing chassis directory.
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << bad;
        EXPECT_NE(r.err.find("no process table of family"), std::string::npos) << bad;
        // ... and the words that name one.
        for (const auto &t : zorvo::proctables::kTables)
            EXPECT_NE(r.err.find(std::string(" ") + t.name + (t.name == std::string("ulvo") ? "\n" : " ")),
                      std::string::npos)
                << bad << ": " << t.name;
    }
}

// The options of every program of the system: help and version end with status 1.
TEST(ZorvoInfo, HelpAndVersion)
{
    // The texts are looked for on standard output, and each only has to occur somewhere in it. An
    // unknown option is answered there too, with the usage text and status 1, unlike an unknown
    // command.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> out;
    } cases[] = {
        {{"-?"}, {"usage: zorvo-info", "chassis [-p] FAMILY DIR", "Usage:\n-? | --help"}},
        {{"--help"}, {"usage: zorvo-info", "Usage:\n-? | --help"}},
        {{"--version"}, {"zorvo-info (ZPROC_ZORVO_INFO)\nzorvo\npkg_uid: "}},
        {{"-v"}, {"zorvo-info (ZPROC_ZORVO_INFO)\n"}},
        {{"--frobnicate"}, {"Usage:\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, c.args);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
        for (const std::string &text : c.out)
            EXPECT_NE(r.out.find(text), std::string::npos) << text << " in\n" << r.out;
    }
}

TEST(ZorvoInfo, UnknownCommandIsAUsageError)
{
    ztest::ToolResult r = ztest::run_tool(ZORVO_INFO, {"frobnicate"});
    // WEXITSTATUS means something only for a process that exited by itself, so this is checked
    // before the code is.
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 2);
    EXPECT_NE(r.err.find("usage: zorvo-info"), std::string::npos);
}

} // namespace

namespace {

// Runs zorvo-info with its standard output on a full disk; the exit status
// and what it says on standard error.
ztest::ToolResult run_to_full_disk(const std::vector<std::string> &args)
{
    // Built before the fork, so that the child has little left to do but redirect its descriptors
    // and start the program.
    std::vector<std::string> argv = ztest::tool_argv(ZORVO_INFO, args);
    char err_name[] = "/tmp/ztest-err-XXXXXX";
    // A file and not a pipe: the child can write any amount without the parent having to read at
    // the same time.
    int err_fd = mkstemp(err_name);
    pid_t pid = fork();
    if (pid == 0) {
        // Opening /dev/full succeeds, and each write to it fails with ENOSPC, so the tool meets
        // the error only when its output is really written.
        int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
        dup2(err_fd, 2);
        ztest::exec_argv(argv);
    }
    // Only the status and the error text are filled in; `out` stays empty, as nothing written to
    // the full device can be read back.
    ztest::ToolResult r;
    waitpid(pid, &r.status, 0);
    r.err = ztest::read_back(err_fd);
    unlink(err_name);
    return r;
}

TEST(ZorvoInfo, OutputThatCannotBeWrittenIsAFailure)
{
    unsetenv("ZORVO_CHASSIS_DIR");
    char dir[] = "/tmp/zinfo-full-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // One run for each kind of output. The chassis command also needs a directory to write a board
    // to, so it gets a path inside the temporary one that does not exist yet.
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"subtypes"}, {"proctable"}, {"--help"},
                                                 {"chassis", "25", std::string(dir) + "/board"}}) {
        SCOPED_TRACE(args.empty() ? "summary" : args[0]);
        ztest::ToolResult r = run_to_full_disk(args);
        // For --help the status proves nothing, since help ends with 1 even when it is printed in
        // full; there the message on standard error is the real check.
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
        EXPECT_NE(r.err.find("cannot write the output: " + std::string(strerror(ENOSPC))), std::string::npos)
            << r.err;
    }
    // Removes the whole tree, because the chassis command may have left files in it, which rmdir
    // would refuse.
    std::filesystem::remove_all(dir);
}

} // namespace
