// The path formatter of the location- and bay-based layouts. snprintf cuts
// every path to the caller's size.
#include "dbpath_format.h"

#include "ztrace_dbpath.h"

#include <cstdio>

namespace zorvo::dbpath {

// The result is always `dst`, also for a cut path: size 8 turns "/tmp/db/0/x" into "/tmp/db".
char *format(const char *root, const char *fru, const char *slot, const char *bay, const char *db, char *dst,
             uint32_t size) noexcept
{
    if (db) {
        if (fru)
            zt_dbpath_DB_FRU(fru, db);
        // "tdldb" appears only behind a FRU: "/r", "F", "1", "0", "d" give "/r/F/tdldb/1/0/d", and
        // without the FRU "/r/1/0/d".
        if (fru && slot)
            snprintf(dst, size, "%s/%s/tdldb/%s/%s/%s", root, fru, slot, bay, db);
        else if (fru)
            snprintf(dst, size, "%s/%s/tdldb/%s/%s", root, fru, bay, db);
        else if (slot)
            snprintf(dst, size, "%s/%s/%s/%s", root, slot, bay, db);
        else
            snprintf(dst, size, "%s/%s/%s", root, bay, db);
        return dst;
    }
    // Only a null `db` gets here; an empty one takes the branch above and leaves a trailing slash.
    zt_dbpath_ROOT_REQUESTED();
    if (fru)
        zt_dbpath_ROOT_FRU(fru);
    if (fru && slot)
        snprintf(dst, size, "%s/%s/tdldb/%s/%s", root, fru, slot, bay);
    else if (fru)
        snprintf(dst, size, "%s/%s/tdldb/%s", root, fru, bay);
    else if (slot)
        snprintf(dst, size, "%s/%s/%s", root, slot, bay);
    else
        snprintf(dst, size, "%s/%s", root, bay);
    return dst;
}

BayNumber::BayNumber(int32_t bay) noexcept
{
    // The longest text, "-2147483648", needs 12 bytes with its terminator, so it is never cut.
    snprintf(text, sizeof text, "%d", static_cast<int>(bay));
}

} // namespace zorvo::dbpath
