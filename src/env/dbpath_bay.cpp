// Bay-based database paths: the root chosen by the database's name and the
// chassis's snapshot attributes, an optional slot component from the local
// FRU, and the local bay's path of env_tdl_database_path.
#include <zorvo/chassis_attrs.h>
#include <zorvo/env.h>
#include <zorvo/trace.h>
#include <zorvo/util.h>

#include "dbpath_format.h"
#include "ztrace_dbpath.h"

#include <cstdlib>
#include <cstring>
#include <regex.h>

namespace {

constexpr const char *kNormalRoot = "ZORVO_TDLDB_PATH";
constexpr const char *kRcowRoot = "ZORVO_TDLDB_RCOW_PATH";
constexpr const char *kDefaultRoot = "/tmp/db";
// A value to compare with ZORVO_FRU_LOCAL's text, unlike the two root names above, which are
// passed to getenv().
constexpr const char *kLocalCc = "ZORVO_FRU_CC";

constexpr const char *kPerSlot = "VESKKEY_CHASSIS_ATTRS_CC_DATABASE_PER_SLOT";
constexpr const char *kSnapshot = "VESKKEY_CHASSIS_ATTRS_SNAPSHOT_CAPABLE";
constexpr const char *kRcowRegex = "VESKKEY_CHASSIS_ATTRS_RCOW_DB_NAME_REGEX";
constexpr uint32_t kRegexSize = 256;

// Whether a named database lives under the RCOW root: an expression that
// cannot be read or compiled puts it there, as a match does.
bool under_rcow_root(const char *db) noexcept
{
    char text[kRegexSize];
    // Passed in as the buffer's capacity; the call gets its address and may change it.
    uint32_t size = sizeof text;
    uint8_t failed = 0;
    const char *regex = vesk_get_string_local_chassis(kRcowRegex, text, &size, &failed);
    if (failed || !regex)
        return true;
    regex_t re;
    // Flags of 0 select POSIX basic syntax, and the match is unanchored: an expression "ab" also
    // accepts "xaby". Only a compiled expression reaches regfree().
    if (regcomp(&re, regex, 0) != 0)
        return true;
    bool match = regexec(&re, db, 0, nullptr, 0) == 0;
    regfree(&re);
    return match;
}

// Returns the name of an environment variable, not a path; the caller looks it up. The test of
// `db` comes first, so a root request (null `db`) takes the normal root and regexec() never sees a
// null text.
const char *root_variable(const char *db) noexcept
{
    if (db && vesk_get_boolean_local_chassis(kSnapshot, 0) && under_rcow_root(db)) {
        zt_dbpath_RCOW_ROOT(kRcowRoot);
        return kRcowRoot;
    }
    zt_dbpath_CUSTOM_ROOT(kNormalRoot);
    return kNormalRoot;
}

} // namespace

extern "C" char *env_tdl_database_path_for_bay(const char *db, const char *bay, char *dst, uint32_t size) noexcept
{
    libzorvo_trace_init();
    if (!bay)
        zassert("bay != NULL", "infra/zorvo/src/dbpath_bay", __LINE__);
    zt_dbpath_BAY_STARTED(db, bay);

    const char *root = getenv(root_variable(db));
    // Only an unset variable selects the default. One set to an empty text is used as it is, so
    // bay "0" and database "x" give "/0/x".
    if (root) {
        zt_dbpath_ENV_ROOT(root);
    } else {
        root = kDefaultRoot;
        zt_dbpath_DEFAULT_ROOT(kDefaultRoot, bay);
    }

    const char *slot = nullptr;
    // With per-slot databases the local FRU must be known: without it the call returns null before
    // anything is written to `dst`. Another FRU kind, or an unset ZORVO_SLOT_LOCAL, leaves `slot`
    // null and the path without that component.
    if (vesk_get_boolean_local_chassis(kPerSlot, 0)) {
        const char *fru = getenv("ZORVO_FRU_LOCAL");
        if (!fru) {
            zt_dbpath_NO_FRU_LOCAL();
            return nullptr;
        }
        if (strcmp(fru, kLocalCc) == 0)
            slot = getenv("ZORVO_SLOT_LOCAL");
    }
    // The null FRU also drops the "tdldb" component: root "/tmp/db", slot "2", bay "0" and
    // database "x" give "/tmp/db/2/0/x".
    return zorvo::dbpath::format(root, nullptr, slot, bay, db, dst, size);
}

extern "C" char *env_tdl_database_path_for_baynum(const char *db, int32_t bay, char *dst, uint32_t size) noexcept
{
    // The bay's text lives in this frame, which is enough because the path is copied into `dst`
    // before the return.
    zorvo::dbpath::BayNumber n(bay);
    return env_tdl_database_path_for_bay(db, n.text, dst, size);
}

extern "C" char *env_tdl_database_path(const char *db, char *dst, uint32_t size) noexcept
{
    libzorvo_trace_init();
    const char *bay = getenv("ZORVO_BAY_LOCAL");
    if (!bay) {
        zt_dbpath_NO_BAY_LOCAL();
        abort();
    }
    // Presence alone decides: DB_HUGETLB=0 selects huge pages too.
    if (!getenv("DB_HUGETLB"))
        return env_tdl_database_path_for_bay(db, bay, dst, size);
    char *path = env_tdl_database_hugetlbfs_path_for_bay(db, bay, dst, size);
    // Null means the huge-page root variable is unset; the process ends instead of falling back to
    // the ordinary path.
    if (!path) {
        zt_dbpath_HUGETLB_SETUP();
        abort();
    }
    return path;
}
