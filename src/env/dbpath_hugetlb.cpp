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

// A huge-page area: its root variable and the messages of its steps.
struct Area {
    const char *variable;
    void (*started)(const char *db, const char *bay) noexcept;
    void (*checking)(const char *variable) noexcept;
    void (*unset)() noexcept;
    void (*root_requested)() noexcept;
    void (*built)(const char *path) noexcept;
};

constexpr Area kHugetlbfs = {
    "ZORVO_TDLDB_HUGETLBFS_PATH", zt_dbpath_HUGE_STARTED, zt_dbpath_HUGE_CHECKING,
    zt_dbpath_HUGE_UNSET,         zt_dbpath_HUGE_ROOT,    zt_dbpath_HUGE_BUILT,
};

constexpr Area kOverflow = {
    "ZORVO_TDLDB_HUGETLBFS_OVERFLOW_PATH", zt_dbpath_OVERFLOW_STARTED, zt_dbpath_OVERFLOW_CHECKING,
    zt_dbpath_OVERFLOW_UNSET,              zt_dbpath_OVERFLOW_ROOT,    zt_dbpath_OVERFLOW_BUILT,
};

char *area_path(const Area &area, const char *db, const char *bay, char *dst, uint32_t size) noexcept
{
    libzorvo_trace_init();
    if (!bay)
        zassert("bay != NULL", "infra/zorvo/src/dbpath_hugetlb", __LINE__);
    area.started(db, bay);
    area.checking(area.variable);
    const char *root = getenv(area.variable);
    if (!root) {
        area.unset();
        return nullptr;
    }
    if (db) {
        snprintf(dst, size, "%s/%s/%s", root, bay, db);
    } else {
        area.root_requested();
        snprintf(dst, size, "%s/%s", root, bay);
    }
    // What the caller got, cut as it is.
    area.built(size ? dst : "");
    return dst;
}

} // namespace

extern "C" char *env_tdl_database_hugetlbfs_path_for_bay(const char *db, const char *bay, char *dst,
                                                        uint32_t size) noexcept
{
    return area_path(kHugetlbfs, db, bay, dst, size);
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
    return area_path(kOverflow, db, bay, dst, size);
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
