// Location-based database paths: each layout, each rejected location, each
// failed conversion, on fixture chassis with and without per-slot databases.
#include <zorvo/env.h>
#include <zorvo/location.h>

#include "dbpath_support.h"

#include <string>
#include <vector>

namespace {

using namespace dbtest;

// One call and all it should leave behind: the result, the destination's text and the complete
// message list.
struct LocCase {
    const char *what;
    Env env;
    bool per_slot;
    // Filled in the order FRU kind, slot, bay: {2, 1, 0} is reported as "cc1.0" and {1, 4, 2} as
    // "lc4.2". A slot of -1 means no slot, so {2, -1, 7} reads "cc.7".
    zorvo_location loc;
    const char *db;
    const char *path;  // null: a null result
    // Tells how far a failed call got: the untouched mark after a rejected location, the
    // location's text when no root is set, an empty string when a slot or bay did not convert. Not
    // looked at when `path` is set.
    const char *after; // a null result: what the destination holds
    // Compared whole and in order, so an extra or swapped message fails the case.
    std::vector<TracedMessage> messages;
};

const Var kRamfs{"ZORVO_RAMFS_DIR", "/r"};
// The empty value counts as set and switches the call to the dynamic layout.
const Var kDynamic{"DYNAMIC_TEST_LAUNCH", ""};

// Normal paths are root, FRU, "tdldb", bay and database, with a slot part only for FRU kind 2 that
// has a slot on a per-slot chassis. So {2, 1, 0} gives "/r/cc/tdldb/slot1/bay0/cfg", but {1, 1, 0}
// gives "/r/lc/tdldb/bay0/cfg". In the dynamic layout a root request keeps its trailing slash; in
// the normal one it has none.
std::vector<LocCase> loc_cases()
{
    // Error number and text that end each conversion failure. A bay of -5 gets this far, while -1
    // is rejected earlier as missing.
    const std::string einval = "22/Invalid argument";
    // The first cases combine several faults to pin the order of the checks: with kind, bay and
    // slot all bad, the kind is reported; with bay and slot bad, the bay. A slot of -1 is refused
    // only in a dynamic launch. An unknown FRU kind is different again: a failure message is
    // traced, but the call still returns a path.
    return {
        // Rejected before anything is written, in this order.
        {"FRU kind 3, no slot, no bay, dynamic", {kRamfs, kDynamic}, true, {3, -1, -1}, "cfg", nullptr, kUntouched,
         {msg(0, "Invalid FRU specified [3] while getting DB cfg path")}},
        {"no bay, no slot, dynamic", {kRamfs, kDynamic}, true, {2, -1, -1}, "cfg", nullptr, kUntouched,
         {msg(1, "Invalid Bay specified [-1] while getting DB cfg path")}},
        {"dynamic, no slot", {kRamfs, kDynamic}, true, {2, -1, 0}, "cfg", nullptr, kUntouched,
         {msg(2, "Invalid Slot specified [-1] while getting DB cfg path")}},
        {"no bay, root request", {kRamfs}, false, {1, 2, -1}, nullptr, nullptr, kUntouched,
         {msg(1, "Invalid Bay specified [-1] while getting DB (null) path")}},

        // No root: the destination keeps the location's text.
        {"no ZORVO_RAMFS_DIR", {}, true, {2, 1, 0}, "cfg", nullptr, "cc1.0",
         {msg(3, "Constructing database path for cfg (loc: cc1.0)"),
          msg(4, "Failed to get [non-dynamic] DB file-system path")}},
        {"no ZORVO_RAMFS_DIR, dynamic", {kDynamic}, false, {1, 4, 2}, "cfg", nullptr, "lc4.2",
         {msg(3, "Constructing database path for cfg (loc: lc4.2)"), msg(4, "Failed to get [dynamic] DB file-system path")}},

        // Normal launch.
        {"control card, per slot", {kRamfs}, true, {2, 1, 0}, "cfg", "/r/cc/tdldb/slot1/bay0/cfg", nullptr,
         {msg(3, "Constructing database path for cfg (loc: cc1.0)"), msg(10, "User requested specific FRU [cc] for cfg")}},
        {"line card, per slot", {kRamfs}, true, {1, 1, 0}, "cfg", "/r/lc/tdldb/bay0/cfg", nullptr,
         {msg(3, "Constructing database path for cfg (loc: lc1.0)"), msg(10, "User requested specific FRU [lc] for cfg")}},
        {"control card, not per slot", {kRamfs}, false, {2, 1, 0}, "cfg", "/r/cc/tdldb/bay0/cfg", nullptr,
         {msg(3, "Constructing database path for cfg (loc: cc1.0)"), msg(10, "User requested specific FRU [cc] for cfg")}},
        {"control card without slot, per slot", {kRamfs}, true, {2, -1, 7}, "cfg", "/r/cc/tdldb/bay7/cfg", nullptr,
         {msg(3, "Constructing database path for cfg (loc: cc.7)"), msg(10, "User requested specific FRU [cc] for cfg")}},
        {"root request, per slot", {kRamfs}, true, {2, 1, 0}, nullptr, "/r/cc/tdldb/slot1/bay0", nullptr,
         {msg(3, "Constructing database path for (null) (loc: cc1.0)"), msg(8, "User requested just TDL root path"),
          msg(9, "User requested specific FRU [cc]")}},
        {"root request, line card", {kRamfs}, true, {1, 3, 0}, nullptr, "/r/lc/tdldb/bay0", nullptr,
         {msg(3, "Constructing database path for (null) (loc: lc3.0)"), msg(8, "User requested just TDL root path"),
          msg(9, "User requested specific FRU [lc]")}},
        {"empty root", {{"ZORVO_RAMFS_DIR", ""}}, false, {0, 0, 5}, "cfg", "/sys/tdldb/bay5/cfg", nullptr,
         {msg(3, "Constructing database path for cfg (loc: sys0.5)"), msg(10, "User requested specific FRU [sys] for cfg")}},

        // Dynamic test launch: the slot always, the bay twice.
        {"dynamic", {kRamfs, kDynamic}, false, {1, 4, 2}, "cfg", "/r/lc/slot4/bay2/db/bay2/cfg", nullptr,
         {msg(3, "Constructing database path for cfg (loc: lc4.2)")}},
        {"dynamic, per slot", {kRamfs, kDynamic}, true, {2, 1, 0}, "cfg", "/r/cc/slot1/bay0/db/bay0/cfg", nullptr,
         {msg(3, "Constructing database path for cfg (loc: cc1.0)")}},
        {"dynamic root request", {kRamfs, kDynamic}, false, {1, 4, 2}, nullptr, "/r/lc/slot4/bay2/db/bay2/", nullptr,
         {msg(3, "Constructing database path for (null) (loc: lc4.2)")}},

        // Slots and bays that do not convert.
        {"bay that does not convert", {kRamfs}, false, {2, 1, -5}, "cfg", nullptr, "",
         {msg(3, "Constructing database path for cfg (loc: failed)"),
          msg(5, "Failed to convert slot/bay for DB cfg path: " + einval)}},
        {"slot that does not convert, per slot", {kRamfs}, true, {2, -7, 0}, "cfg", nullptr, "",
         {msg(3, "Constructing database path for cfg (loc: failed)"),
          msg(5, "Failed to convert slot/bay for DB cfg path: " + einval)}},
        {"slot that does not convert, dynamic", {kRamfs, kDynamic}, false, {1, -7, 0}, "cfg", nullptr, "",
         {msg(3, "Constructing database path for cfg (loc: failed)"),
          msg(5, "Failed to convert slot/bay for DB cfg path: " + einval)}},
        // Not per slot: the slot is never converted.
        {"slot that does not convert, not used", {kRamfs}, false, {2, -7, 0}, "cfg", "/r/cc/tdldb/bay0/cfg", nullptr,
         {msg(3, "Constructing database path for cfg (loc: failed)"), msg(10, "User requested specific FRU [cc] for cfg")}},

        // A FRU kind without text: the path without it, then the failure.
        {"unknown FRU kind", {kRamfs}, true, {9, 1, 0}, "cfg", "/r/bay0/cfg", nullptr,
         {msg(3, "Constructing database path for cfg (loc: failed)"),
          msg(7, "Failed to construct DB cfg path with FRU conversion: " + einval)}},
        {"unknown FRU kind, root request", {kRamfs}, false, {-1, 1, 0}, nullptr, "/r/bay0", nullptr,
         {msg(3, "Constructing database path for (null) (loc: failed)"), msg(8, "User requested just TDL root path"),
          msg(7, "Failed to construct DB (null) path with FRU conversion: " + einval)}},
        {"unknown FRU kind, dynamic", {kRamfs, kDynamic}, false, {9, 1, 0}, "cfg", "/r//slot1/bay0/db/bay0/cfg", nullptr,
         {msg(3, "Constructing database path for cfg (loc: failed)"),
          msg(7, "Failed to construct DB cfg path with FRU conversion: " + einval)}},
        {"unknown FRU kind, dynamic root request", {kRamfs, kDynamic}, false, {9, 1, 0}, nullptr,
         "/r//slot1/bay0/db/bay0/", nullptr,
         {msg(3, "Constructing database path for (null) (loc: failed)"),
          msg(7, "Failed to construct DB (null) path with FRU conversion: " + einval)}},
    };
}

// Gives the location tests their own suite name on the shared fixture.
class LocPath : public DbPath {};

TEST_F(LocPath, Layouts)
{
    // The loop keeps the returned vector alive until it ends, so the address of `c.loc` passed
    // below stays valid.
    for (const LocCase &c : loc_cases()) {
        SCOPED_TRACE(c.what);
        set_env(c.env);
        // Both states are written explicitly: false removes the attribute, which a previous case
        // may have left on.
        flag(kPerSlot, c.per_slot);
        Dest d;
        ztest::TraceMark mark;
        char *r = env_tdl_database_path_for_loc(c.db, &c.loc, d.buf, sizeof d.buf);
        // For a case with a path, `c.after` is null; that is harmless because expect_result reads
        // it only for a null result.
        expect_result(r, d, c.path, c.after);
        EXPECT_EQ(dbpath_messages(mark.since()), c.messages);
    }
}

// The per-slot attribute is read on every call.
TEST_F(LocPath, ReadsTheChassisOnEveryCall)
{
    // The environment is set once and stays the same, so the changing paths can come only from the
    // attribute.
    set_env({kRamfs});
    zorvo_location loc{2, 1, 0};
    // Reused by all three calls. The second path is shorter than the first, so the comparison also
    // shows that it was terminated afresh.
    Dest d;
    flag(kPerSlot, true);
    env_tdl_database_path_for_loc("cfg", &loc, d.buf, sizeof d.buf);
    EXPECT_STREQ(d.buf, "/r/cc/tdldb/slot1/bay0/cfg");
    // Removes the attribute between two calls in the same process; a value remembered from the
    // first call would keep "slot1" in the path.
    flag(kPerSlot, false);
    env_tdl_database_path_for_loc("cfg", &loc, d.buf, sizeof d.buf);
    EXPECT_STREQ(d.buf, "/r/cc/tdldb/bay0/cfg");
    // A value other than "1" also turns the slot part on.
    attr(kPerSlot, "yes");
    env_tdl_database_path_for_loc("cfg", &loc, d.buf, sizeof d.buf);
    EXPECT_STREQ(d.buf, "/r/cc/tdldb/slot1/bay0/cfg");
}

} // namespace
