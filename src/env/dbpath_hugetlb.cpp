// Paths of the huge-page databases and of their overflow areas: one root
// variable each, no default, and the bay as the only component.
#include <zorvo/env.h>
#include <zorvo/trace.h>
#include <zorvo/util.h>

#include "dbpath_format.h"
#include "ztrace_dbpath.h"

#include <cstdio>
#include <cstdlib>

namespace {

// A huge-page area: its root variable and the messages of its steps. Chosen
// at compile time, so that every message is a direct call.
struct Hugetlbfs {
    static constexpr const char *variable = "ZORVO_TDLDB_HUGETLBFS_PATH";
    static void started(const char *db, const char *bay) noexcept { zt_dbpath_HUGE_STARTED(db, bay); }
    static void checking() noexcept { zt_dbpath_HUGE_CHECKING(variable); }
    static void unset() noexcept { zt_dbpath_HUGE_UNSET(); }
    static void root_requested() noexcept { zt_dbpath_HUGE_ROOT(); }
    static void built(const char *path) noexcept { zt_dbpath_HUGE_BUILT(path); }
};

struct Overflow {
    static constexpr const char *variable = "ZORVO_TDLDB_HUGETLBFS_OVERFLOW_PATH";
    static void started(const char *db, const char *bay) noexcept { zt_dbpath_OVERFLOW_STARTED(db, bay); }
    static void checking() noexcept { zt_dbpath_OVERFLOW_CHECKING(variable); }
    static void unset() noexcept { zt_dbpath_OVERFLOW_UNSET(); }
    static void root_requested() noexcept { zt_dbpath_OVERFLOW_ROOT(); }
    static void built(const char *path) noexcept { zt_dbpath_OVERFLOW_BUILT(path); }
};

template <class Area>
char *area_path(const char *db, const char *bay, char *dst, uint32_t size) noexcept
{
    libzorvo_trace_init();
    if (!bay)
        zassert("bay != NULL", "infra/zorvo/src/dbpath_hugetlb", __LINE__);
    Area::started(db, bay);
    Area::checking();
    const char *root = getenv(Area::variable);
    if (!root) {
        Area::unset();
        return nullptr;
    }
    if (db) {
        snprintf(dst, size, "%s/%s/%s", root, bay, db);
    } else {
        Area::root_requested();
        snprintf(dst, size, "%s/%s", root, bay);
    }
    // The path as the caller got it, cut; with size 0 the destination holds
    // nothing of ours to show.
    Area::built(size ? dst : "");
    return dst;
}

} // namespace

extern "C" char *env_tdl_database_hugetlbfs_path_for_bay(const char *db, const char *bay, char *dst,
                                                        uint32_t size) noexcept
{
    return area_path<Hugetlbfs>(db, bay, dst, size);
}

extern "C" char *env_tdl_database_hugetlbfs_path_for_baynum(const char *db, int32_t bay, char *dst,
                                                           uint32_t size) noexcept
{
    zorvo::dbpath::BayNumber n(bay);
    return env_tdl_database_hugetlbfs_path_for_bay(db, n.text, dst, size);
}

extern "C" char *env_tdl_database_hugedb_overflow_path_for_bay(const char *db, const char *bay, char *dst,
                                                              uint32_t size) noexcept
{
    return area_path<Overflow>(db, bay, dst, size);
}

extern "C" char *env_tdl_database_hugedb_overflow_path_for_baynum(const char *db, int32_t bay, char *dst,
                                                                 uint32_t size) noexcept
{
    zorvo::dbpath::BayNumber n(bay);
    return env_tdl_database_hugedb_overflow_path_for_bay(db, n.text, dst, size);
}

extern "C" char *env_tdl_database_hugedb_overflow_path(const char *db, char *dst, uint32_t size) noexcept
{
    libzorvo_trace_init();
    const char *bay = getenv("ZORVO_BAY_LOCAL");
    if (!bay) {
        zt_dbpath_OVERFLOW_NO_BAY_LOCAL();
        abort();
    }
    return env_tdl_database_hugedb_overflow_path_for_bay(db, bay, dst, size);
}
