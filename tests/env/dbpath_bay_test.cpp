// Bay-based database paths: the root choice on snapshot-capable chassis, the
// per-slot component from the local FRU, the numbered bays, and calls from
// several threads at once.
#include <zorvo/env.h>

#include "dbpath_support.h"

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dbtest;

// Cases list the expected messages in the order they are traced: first started(), then this line
// or kRcowRoot for the variable looked at, then kDefault or env_root() for the root taken.
const TracedMessage kNormalRoot = msg(13, "Checking for custom TDL DB root path: ZORVO_TDLDB_PATH");
const TracedMessage kRcowRoot = msg(12, "Checking for RCOW TDL DB root path: ZORVO_TDLDB_RCOW_PATH");
// The text names the root with bay0 but never a slot: the control card cases expect this same
// message although their path is /tmp/db/slot3/bay0/cfg.
const TracedMessage kDefault = msg(14, "Using default TDL DB root path/bay: /tmp/db/bay0/");
const TracedMessage kRootRequest = msg(8, "User requested just TDL root path");

// A null name is a root request and is traced as "(null)"; the choice is needed because a null
// pointer must not be appended to a std::string.
TracedMessage started(const char *db)
{
    return msg(11, std::string("Constructing database path for ") + (db ? db : "(null)") + " (bay bay0)");
}

// The root appears just as the variable holds it, without slot or bay, so an empty variable gives
// a message that ends after the colon and space.
TracedMessage env_root(const std::string &root)
{
    return msg(15, "Using environment TDL DB root path: " + root);
}

// The chassis of a case: its attributes.
struct Chassis {
    // Rows fill these fields by position, as in {false, true, "nomatch", EIO}. Swapping the two
    // flags would still compile and would quietly turn snapshot cases into per-slot ones.
    bool per_slot = false;
    bool snapshot = false;
    std::optional<std::string> regex; // none: not set
    int regex_fault = 0;              // non-zero: reading the expression fails with it
};

struct BayCase {
    const char *what;
    Chassis chassis;
    Env env;
    const char *db;
    const char *path; // null: a null result, the destination untouched
    // Compared as a whole and in order, so a surplus message fails a case just as a missing one
    // does.
    std::vector<TracedMessage> messages;
};

const Var kNormal{"ZORVO_TDLDB_PATH", "/d"};
const Var kRcow{"ZORVO_TDLDB_RCOW_PATH", "/rc"};
const Var kLocalCc{"ZORVO_FRU_LOCAL", "ZORVO_FRU_CC"};
const Var kSlot{"ZORVO_SLOT_LOCAL", "slot3"};

// Passing nullopt means the attribute does not exist, which is a different case from an expression
// that is present but does not match: the first takes the RCOW root, the second the normal one.
Chassis snapshot(std::optional<std::string> regex)
{
    Chassis c;
    c.snapshot = true;
    c.regex = std::move(regex);
    return c;
}

// On a snapshot-capable chassis a named database goes to the RCOW root if the expression is
// absent, unreadable, does not compile or matches anywhere in the name. Only a valid expression
// without a match leads to the normal root: "f" finds cfg, "^fg" does not. Root requests and other
// chassis take the normal root whatever the expression says.
std::vector<BayCase> root_cases()
{
    // The chosen root never falls back to the other one: with RCOW chosen and only the normal
    // variable set, the result is /tmp/db/bay0/cfg. A variable that is set but empty counts as set
    // and gives /bay0/cfg.
    return {
        {"nothing set", {}, {}, "cfg", "/tmp/db/bay0/cfg", {started("cfg"), kNormalRoot, kDefault}},
        {"nothing set, root request", {}, {}, nullptr, "/tmp/db/bay0", {started(nullptr), kNormalRoot, kDefault, kRootRequest}},
        {"normal root set", {}, {kNormal, kRcow}, "cfg", "/d/bay0/cfg", {started("cfg"), kNormalRoot, env_root("/d")}},
        {"normal root empty", {}, {{"ZORVO_TDLDB_PATH", ""}}, "cfg", "/bay0/cfg", {started("cfg"), kNormalRoot, env_root("")}},

        // Snapshot-capable chassis.
        {"expression not set", snapshot(std::nullopt), {kNormal, kRcow}, "cfg", "/rc/bay0/cfg",
         {started("cfg"), kRcowRoot, env_root("/rc")}},
        {"expression not set, no RCOW root", snapshot(std::nullopt), {kNormal}, "cfg", "/tmp/db/bay0/cfg",
         {started("cfg"), kRcowRoot, kDefault}},
        {"expression not set, root request", snapshot(std::nullopt), {kNormal, kRcow}, nullptr, "/d/bay0",
         {started(nullptr), kNormalRoot, env_root("/d"), kRootRequest}},
        {"expression unreadable", {false, true, "nomatch", EIO}, {kNormal, kRcow}, "cfg", "/rc/bay0/cfg",
         {started("cfg"), kRcowRoot, env_root("/rc")}},
        {"expression that does not compile", snapshot("a\\{1"), {kNormal, kRcow}, "cfg", "/rc/bay0/cfg",
         {started("cfg"), kRcowRoot, env_root("/rc")}},
        {"bracket that does not close", snapshot("[cfg"), {kNormal, kRcow}, "cfg", "/rc/bay0/cfg",
         {started("cfg"), kRcowRoot, env_root("/rc")}},
        {"match inside the name", snapshot("f"), {kNormal, kRcow}, "cfg", "/rc/bay0/cfg",
         {started("cfg"), kRcowRoot, env_root("/rc")}},
        {"anchored match", snapshot("^cf.*g$"), {kNormal, kRcow}, "cfg", "/rc/bay0/cfg",
         {started("cfg"), kRcowRoot, env_root("/rc")}},
        {"anchored, no match", snapshot("^fg"), {kNormal, kRcow}, "cfg", "/d/bay0/cfg",
         {started("cfg"), kNormalRoot, env_root("/d")}},
        {"case differs", snapshot("CFG"), {kNormal, kRcow}, "cfg", "/d/bay0/cfg",
         {started("cfg"), kNormalRoot, env_root("/d")}},
        // Basic expressions: '+' and '|' are plain characters.
        {"basic '+', no match", snapshot("c+"), {kNormal, kRcow}, "ccc", "/d/bay0/ccc",
         {started("ccc"), kNormalRoot, env_root("/d")}},
        {"basic '+', match", snapshot("c+"), {kNormal, kRcow}, "c+g", "/rc/bay0/c+g",
         {started("c+g"), kRcowRoot, env_root("/rc")}},
        {"basic '|', no match", snapshot("x|cfg"), {kNormal, kRcow}, "cfg", "/d/bay0/cfg",
         {started("cfg"), kNormalRoot, env_root("/d")}},
        {"match, root request", snapshot("cfg"), {kNormal, kRcow}, nullptr, "/d/bay0",
         {started(nullptr), kNormalRoot, env_root("/d"), kRootRequest}},
        {"match, not snapshot-capable", {false, false, "cfg", 0}, {kNormal, kRcow}, "cfg", "/d/bay0/cfg",
         {started("cfg"), kNormalRoot, env_root("/d")}},
    };
}

// The slot goes between root and bay, and only for a FRU text that equals the control card's
// exactly; one trailing space already loses it. An unset slot drops the component, while an empty
// one leaves its slash, as in /tmp/db//bay0/cfg. A missing FRU fails the call, but only after the
// root messages were traced.
std::vector<BayCase> slot_cases()
{
    Chassis per_slot{true, false, std::nullopt, 0};
    return {
        {"per slot, no local FRU", per_slot, {kSlot}, "cfg", nullptr,
         {started("cfg"), kNormalRoot, kDefault, msg(16, "Failed to detect ENV_ZORVO_FRU_LOCAL")}},
        {"per slot, no local FRU, root request", per_slot, {kSlot}, nullptr, nullptr,
         {started(nullptr), kNormalRoot, kDefault, msg(16, "Failed to detect ENV_ZORVO_FRU_LOCAL")}},
        {"per slot, control card", per_slot, {kLocalCc, kSlot}, "cfg", "/tmp/db/slot3/bay0/cfg",
         {started("cfg"), kNormalRoot, kDefault}},
        {"per slot, control card, root request", per_slot, {kLocalCc, kSlot}, nullptr, "/tmp/db/slot3/bay0",
         {started(nullptr), kNormalRoot, kDefault, kRootRequest}},
        {"per slot, control card without local slot", per_slot, {kLocalCc}, "cfg", "/tmp/db/bay0/cfg",
         {started("cfg"), kNormalRoot, kDefault}},
        {"per slot, control card, empty slot", per_slot, {kLocalCc, {"ZORVO_SLOT_LOCAL", ""}}, "cfg",
         "/tmp/db//bay0/cfg", {started("cfg"), kNormalRoot, kDefault}},
        {"per slot, line card", per_slot, {{"ZORVO_FRU_LOCAL", "ZORVO_FRU_LC"}, kSlot}, "cfg", "/tmp/db/bay0/cfg",
         {started("cfg"), kNormalRoot, kDefault}},
        {"per slot, FRU text not exactly the control card's", per_slot, {{"ZORVO_FRU_LOCAL", "ZORVO_FRU_CC "}, kSlot},
         "cfg", "/tmp/db/bay0/cfg", {started("cfg"), kNormalRoot, kDefault}},
        {"not per slot: no local FRU needed", {}, {kSlot}, "cfg", "/tmp/db/bay0/cfg",
         {started("cfg"), kNormalRoot, kDefault}},
        {"per slot under the RCOW root", {true, true, "^cfg$", 0}, {kLocalCc, kSlot, kRcow}, "cfg",
         "/rc/slot3/bay0/cfg", {started("cfg"), kRcowRoot, env_root("/rc")}},
    };
}

class BayPath : public DbPath {
protected:
    // Brings the chassis fully to the state of `c`, whatever an earlier call left, so a test may
    // switch chassis between two calls.
    void use(const Chassis &c)
    {
        flag(kPerSlot, c.per_slot);
        flag(kSnapshot, c.snapshot);
        // Removed first because nullopt writes nothing below: an expression left by the previous
        // case would otherwise still decide the root of an "expression not set" case.
        chassis.remove(std::string("attrs/") + kRcowRegex);
        // A fault that stayed behind would keep choosing the RCOW root, and "anchored, no match"
        // would then get /rc instead of /d.
        chassis.remove(std::string("attrs/") + kRcowRegex + ".errno");
        if (c.regex)
            attr(kRcowRegex, *c.regex);
        // The fault is laid over an expression that is present. The EIO case uses "nomatch" for
        // that reason: if the text were read after all, cfg would not match and the path would
        // start with /d, not /rc.
        if (c.regex_fault)
            chassis.fault(std::string("attrs/") + kRcowRegex, c.regex_fault);
    }

    void check(const BayCase &c)
    {
        SCOPED_TRACE(c.what);
        use(c.chassis);
        // Cases share one process, so this must also drop the variables of the case before:
        // "expression not set, no RCOW root" follows a case that had kRcow set.
        set_env(c.env);
        Dest d;
        // Marked after the setup and right before the call, so that the comparison below covers
        // this call's messages alone.
        ztest::TraceMark mark;
        char *r = env_tdl_database_path_for_bay(c.db, "bay0", d.buf, sizeof d.buf);
        expect_result(r, d, c.path);
        EXPECT_EQ(dbpath_messages(mark.since()), c.messages);
    }
};

TEST_F(BayPath, RootChoice)
{
    for (const BayCase &c : root_cases())
        check(c);
}

// The expression is read into 256 bytes: 255 'a' and a 'b' are cut to the
// 'a's, which a name of 255 'a' matches and one of 254 does not.
TEST_F(BayPath, ExpressionCutTo255Characters)
{
    const std::string as(255, 'a');
    set_env({kNormal, kRcow});
    use(snapshot(as + "b"));
    // The longer path takes 9 + 255 = 264 characters, so the destination needs at least 265 bytes
    // for the names to arrive uncut.
    Dest d;
    env_tdl_database_path_for_bay(as.c_str(), "bay0", d.buf, sizeof d.buf);
    // Uncut, the expression would demand a 'b' and send this name to /d, so /rc proves that the
    // 'b' was dropped.
    EXPECT_STREQ(d.buf, ("/rc/bay0/" + as).c_str());
    // The other bound: an expression cut to 254 or fewer 'a's would match this name too and give
    // /rc.
    env_tdl_database_path_for_bay(as.substr(1).c_str(), "bay0", d.buf, sizeof d.buf);
    EXPECT_STREQ(d.buf, ("/d/bay0/" + as.substr(1)).c_str());
}

TEST_F(BayPath, SlotComponent)
{
    for (const BayCase &c : slot_cases())
        check(c);
}

// Attributes and expression are read and compiled on every call.
TEST_F(BayPath, ReadsTheChassisOnEveryCall)
{
    set_env({kNormal, kRcow});
    // One destination serves all the calls. Each expected path differs from the one before it, so
    // a call that wrote nothing would be noticed.
    Dest d;
    use(snapshot("^cfg"));
    env_tdl_database_path_for_bay("cfg", "bay0", d.buf, sizeof d.buf);
    EXPECT_STREQ(d.buf, "/rc/bay0/cfg");
    // The name stays the same and only the expression changes; one kept from the first call would
    // still give /rc.
    use(snapshot("^ops"));
    env_tdl_database_path_for_bay("cfg", "bay0", d.buf, sizeof d.buf);
    EXPECT_STREQ(d.buf, "/d/bay0/cfg");
    use(snapshot("^ops"));
    env_tdl_database_path_for_bay("ops", "bay0", d.buf, sizeof d.buf);
    EXPECT_STREQ(d.buf, "/rc/bay0/ops");
    use({true, true, "^ops", 0});
    // The per-slot flag has just been switched on, so the local FRU must now be set, or the call
    // would return null.
    set_env({kNormal, kRcow, kLocalCc, kSlot});
    env_tdl_database_path_for_bay("ops", "bay0", d.buf, sizeof d.buf);
    EXPECT_STREQ(d.buf, "/rc/slot3/bay0/ops");
}

TEST_F(BayPath, NumberedBays)
{
    // Three different roots, so that a function reading another one's variable shows in its path.
    set_env({kNormal, {"ZORVO_TDLDB_HUGETLBFS_PATH", "/h"}, {"ZORVO_TDLDB_HUGETLBFS_OVERFLOW_PATH", "/o"}});
    struct {
        int32_t bay;
        // Written out by hand rather than converted from `bay`, to keep the expectation
        // independent of any conversion, above all at the two ends of the range.
        const char *text;
    } bays[] = {{0, "0"}, {7, "7"}, {-1, "-1"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}};
    for (auto b : bays) {
        Dest d;
        ztest::TraceMark mark;
        EXPECT_EQ(env_tdl_database_path_for_baynum("cfg", b.bay, d.buf, sizeof d.buf), d.buf);
        EXPECT_EQ(std::string(d.buf), std::string("/d/") + b.text + "/cfg");
        std::vector<TracedMessage> m = dbpath_messages(mark.since());
        // Guards m[0] below; a failure here leaves the whole test, including the bays still to
        // come.
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m[0], msg(11, std::string("Constructing database path for cfg (bay ") + b.text + ")"));

        // A null name ends the path at the bay without a closing slash, for example /h/7.
        EXPECT_EQ(env_tdl_database_hugetlbfs_path_for_baynum(nullptr, b.bay, d.buf, sizeof d.buf), d.buf);
        EXPECT_EQ(std::string(d.buf), std::string("/h/") + b.text);
        EXPECT_EQ(env_tdl_database_hugedb_overflow_path_for_baynum("cfg", b.bay, d.buf, sizeof d.buf), d.buf);
        EXPECT_EQ(std::string(d.buf), std::string("/o/") + b.text + "/cfg");
    }
}

// No state is shared between calls: threads that choose different roots at
// once each get their own.
TEST_F(BayPath, FromSeveralThreads)
{
    // Environment and chassis are complete before the first thread starts and stay unchanged until
    // all have ended, because changing the environment while other threads read it is not safe.
    set_env({kNormal, kRcow});
    use(snapshot("^rc_"));
    std::vector<std::thread> threads;
    // Each thread counts in an element of its own, so no lock is needed; the sums are read only
    // after the joins.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        // `t` is copied because the loop goes on changing it while the thread runs; `wrong` can be
        // a reference because it outlives the joined threads.
        threads.emplace_back([t, &wrong] {
            // Odd threads match the expression and even ones do not: thread 1 asks for rc_1 and
            // wants /rc/1/rc_1, thread 2 asks for db_2 and wants /d/2/db_2.
            std::string db = (t % 2 ? "rc_" : "db_") + std::to_string(t);
            std::string want = (t % 2 ? "/rc/" : "/d/") + std::to_string(t) + "/" + db;
            for (int i = 0; i < 50; ++i) {
                char buf[64];
                if (!env_tdl_database_path_for_baynum(db.c_str(), t, buf, sizeof buf) || want != buf)
                    ++wrong[static_cast<size_t>(t)];
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

} // namespace
