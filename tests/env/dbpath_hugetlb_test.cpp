// Huge-page and overflow paths, and the local bay's paths of
// env_tdl_database_path and env_tdl_database_hugedb_overflow_path in the cases
// where the process goes on.
#include <zorvo/env.h>

#include "dbpath_support.h"

#include <string>
#include <vector>

namespace {

using namespace dbtest;

// A huge-page area: its operation, root variable and the texts of its messages.
struct Area {
    // Goes to SCOPED_TRACE, so a failed check says which of the two areas it came from.
    const char *name;
    // Takes the database name (null asks for the root only), the bay, the destination and its
    // size. Both areas share this signature, which lets one table drive both operations.
    char *(*for_bay)(const char *, const char *, char *, uint32_t) noexcept;
    const char *variable;
    int first; // index of its first message
    // `started` and `built` are prefixes, completed by the database and bay or by the finished
    // path; `unset` and `root` are whole messages.
    const char *started, *unset, *root, *built;
};

// Each area owns five consecutive indexes, so cases can be written as offsets from `first`: +0
// start, +1 variable check, +2 root not set, +3 root request, +4 finished path. For overflow that
// is 24 to 28. An area whose messages came in another order would not fit this table.
const Area kAreas[] = {
    {"hugetlbfs", env_tdl_database_hugetlbfs_path_for_bay, "ZORVO_TDLDB_HUGETLBFS_PATH", 19,
     "Constructing hugetlbfs db path for ", "No hugetlbfs db", "Application requested just hugetlbfs db root path",
     "hugetlbfs db path: "},
    {"overflow", env_tdl_database_hugedb_overflow_path_for_bay, "ZORVO_TDLDB_HUGETLBFS_OVERFLOW_PATH", 24,
     "Constructing hugetlbfs db overflow path for ", "No hugetlbfs db overflow path is defined",
     "Application requested just hugetlbfs db overflow root path", "hugetlbfs db overflow path: "},
};

// The messages of an area's call up to reading its root variable.
std::vector<TracedMessage> opening(const Area &a, const char *db, const char *bay)
{
    // Only the index 19 selects the first wording; an area with another `first` gets the overflow
    // text.
    const char *checking = a.first == 19 ? "Checking for custom hugetlbfs db root path: "
                                         : "Checking for custom hugetlbfs db overflow root path: ";
    // A null database is spelled out as "(null)" here, because building a std::string from a null
    // pointer is undefined.
    return {msg(a.first, std::string(a.started) + (db ? db : "(null)") + " (bay " + bay + ")"),
            msg(a.first + 1, checking + std::string(a.variable))};
}

// `m` is a copy, so the list can be extended and handed back without changing the caller's.
std::vector<TracedMessage> plus(std::vector<TracedMessage> m, const std::vector<TracedMessage> &more)
{
    m.insert(m.end(), more.begin(), more.end());
    return m;
}

// Adds nothing to DbPath except a suite name of its own.
class HugePath : public DbPath {};

TEST_F(HugePath, Layouts)
{
    for (const Area &a : kAreas) {
        SCOPED_TRACE(a.name);
        // The table is rebuilt for each area, as its expected messages depend on `a`. A root
        // request with a root of "/h" gives "/h/bay1" and, for hugetlbfs, the messages 19, 20, 22
        // and 23.
        struct {
            const char *what;
            const char *root; // null: not set
            const char *db;
            const char *path; // null: a null result, the destination untouched
            std::vector<TracedMessage> tail;
        } cases[] = {
            {"root not set", nullptr, "cfg", nullptr, {msg(a.first + 2, a.unset)}},
            {"root not set, root request", nullptr, nullptr, nullptr, {msg(a.first + 2, a.unset)}},
            {"database", "/h", "cfg", "/h/bay1/cfg", {msg(a.first + 4, std::string(a.built) + "/h/bay1/cfg")}},
            {"root request", "/h", nullptr, "/h/bay1",
             {msg(a.first + 3, a.root), msg(a.first + 4, std::string(a.built) + "/h/bay1")}},
            {"empty root", "", "cfg", "/bay1/cfg", {msg(a.first + 4, std::string(a.built) + "/bay1/cfg")}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            // The other layouts' variables and attributes play no part.
            set_env({{"ZORVO_TDLDB_PATH", "/d"}, {"DB_HUGETLB", ""}});
            // The per-slot attribute is on, yet no expected path has a slot part.
            flag(kPerSlot, true);
            // Must follow set_env, which unsets the root variables too. An empty root is still set
            // here, because only a null pointer means "leave it unset"; it yields "/bay1/cfg".
            if (c.root)
                setenv(a.variable, c.root, 1);
            Dest d;
            // Taken after the setup, right before the call, so that the comparison below covers
            // the call's own messages.
            ztest::TraceMark mark;
            char *r = a.for_bay(c.db, "bay1", d.buf, sizeof d.buf);
            expect_result(r, d, c.path);
            EXPECT_EQ(dbpath_messages(mark.since()), plus(opening(a, c.db, "bay1"), c.tail));
        }
    }
}

// These operations take no bay argument: "bay2" in the paths comes from ZORVO_BAY_LOCAL.
TEST_F(HugePath, LocalBay)
{
    const Var bay{"ZORVO_BAY_LOCAL", "bay2"};
    // Set to an empty value, which is enough to select the huge-page path; a later case shows that
    // "0" selects it as well.
    const Var huge{"DB_HUGETLB", ""};
    const Var huge_root{"ZORVO_TDLDB_HUGETLBFS_PATH", "/h"};
    const Var overflow_root{"ZORVO_TDLDB_HUGETLBFS_OVERFLOW_PATH", "/o"};
    struct {
        const char *what;
        char *(*op)(const char *, char *, uint32_t) noexcept;
        Env env;
        bool per_slot;
        const char *db;
        const char *path; // null: a null result, the destination untouched
        // Only the two ends of the message list are compared: the first shows which operation ran,
        // the last how it finished.
        TracedMessage first, last;
    } cases[] = {
        {"bay-based", env_tdl_database_path, {bay, huge_root}, false, "cfg", "/tmp/db/bay2/cfg",
         msg(11, "Constructing database path for cfg (bay bay2)"),
         msg(14, "Using default TDL DB root path/bay: /tmp/db/bay2/")},
        {"bay-based root", env_tdl_database_path, {bay}, false, nullptr, "/tmp/db/bay2",
         msg(11, "Constructing database path for (null) (bay bay2)"), msg(8, "User requested just TDL root path")},
        {"huge pages", env_tdl_database_path, {bay, huge, huge_root}, false, "cfg", "/h/bay2/cfg",
         msg(19, "Constructing hugetlbfs db path for cfg (bay bay2)"), msg(23, "hugetlbfs db path: /h/bay2/cfg")},
        {"huge pages with any value", env_tdl_database_path, {bay, {"DB_HUGETLB", "0"}, huge_root}, true, "cfg",
         "/h/bay2/cfg", msg(19, "Constructing hugetlbfs db path for cfg (bay bay2)"),
         msg(23, "hugetlbfs db path: /h/bay2/cfg")},
        // The one null result: a per-slot chassis without the local FRU.
        {"per slot, no local FRU", env_tdl_database_path, {bay}, true, "cfg", nullptr,
         msg(11, "Constructing database path for cfg (bay bay2)"), msg(16, "Failed to detect ENV_ZORVO_FRU_LOCAL")},
        {"overflow", env_tdl_database_hugedb_overflow_path, {bay, overflow_root}, false, "cfg", "/o/bay2/cfg",
         msg(24, "Constructing hugetlbfs db overflow path for cfg (bay bay2)"),
         msg(28, "hugetlbfs db overflow path: /o/bay2/cfg")},
        // DB_HUGETLB and the huge-page root are not consulted.
        {"overflow, no overflow root", env_tdl_database_hugedb_overflow_path, {bay, huge, huge_root}, false, "cfg",
         nullptr, msg(24, "Constructing hugetlbfs db overflow path for cfg (bay bay2)"),
         msg(26, "No hugetlbfs db overflow path is defined")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case set, so a variable missing from `env` is truly unset.
        set_env(c.env);
        flag(kPerSlot, c.per_slot);
        Dest d;
        ztest::TraceMark mark;
        char *r = c.op(c.db, d.buf, sizeof d.buf);
        expect_result(r, d, c.path);
        std::vector<TracedMessage> m = dbpath_messages(mark.since());
        // Stops the test before front() and back(), which are undefined on an empty vector.
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.front(), c.first);
        EXPECT_EQ(m.back(), c.last);
    }
}

} // namespace
