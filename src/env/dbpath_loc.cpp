// Location-based database paths: the root from ZORVO_RAMFS_DIR, the FRU, slot
// and bay components from the location services' texts of the location.
#include <zorvo/chassis_attrs.h>
#include <zorvo/env.h>
#include <zorvo/location.h>
#include <zorvo/trace.h>
#include <zorvo/util.h>

#include "dbpath_format.h"
#include "error_text.h"
#include "ztrace_dbpath.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char *kPerSlot = "VESKKEY_CHASSIS_ATTRS_CC_DATABASE_PER_SLOT";
// Fan trays keep no databases.
constexpr int32_t kFruWithoutDatabases = ZORVO_FRU_FAN;
// The location services' slot and bay texts.
constexpr size_t kTextSize = 32;

// Whether the path has a slot component: always in a dynamic launch (which
// needs a slot), else for a control card's slot on a chassis that keeps
// databases per slot.
bool has_slot(const zorvo_location &loc, bool dynamic) noexcept
{
    if (dynamic)
        return true;
    return loc.slot != ZORVO_LOCATION_NONE && loc.fru == ZORVO_FRU_CC && vesk_get_boolean_local_chassis(kPerSlot, 0);
}

} // namespace

extern "C" char *env_tdl_database_path_for_loc(const char *db, const struct zorvo_location *loc, char *dst,
                                              uint32_t size) noexcept
{
    bool dynamic = env_is_zorvo_dynamic_launch() != 0;
    libzorvo_trace_init();
    if (!loc)
        zassert("loc != NULL", "infra/zorvo/src/dbpath_loc", __LINE__);

    if (loc->fru == kFruWithoutDatabases) {
        zt_dbpath_INVALID_FRU(kFruWithoutDatabases, db);
        return nullptr;
    }
    if (loc->bay == ZORVO_LOCATION_NONE) {
        zt_dbpath_INVALID_BAY(ZORVO_LOCATION_NONE, db);
        return nullptr;
    }
    if (dynamic && loc->slot == ZORVO_LOCATION_NONE) {
        zt_dbpath_INVALID_SLOT(ZORVO_LOCATION_NONE, db);
        return nullptr;
    }

    // The caller's destination holds the location's text until the path
    // replaces it.
    bool named = zorvo_location_to_str(loc, dst, size) == 0;
    zt_dbpath_LOC_STARTED(db, named ? dst : "failed");

    const char *root = getenv("ZORVO_RAMFS_DIR");
    if (!root) {
        zt_dbpath_NO_RAMFS_DIR(dynamic ? "dynamic" : "non-dynamic");
        return nullptr;
    }

    // One error code serves the three conversions: each failure ends the call
    // but the FRU's.
    int err = 0;
    char slot_text[kTextSize];
    const char *slot = nullptr;
    if (has_slot(*loc, dynamic)) {
        zorvo_slot_to_string(slot_text, sizeof slot_text, loc->slot, &err);
        if (err) {
            zt_dbpath_SLOT_BAY_FAILED(db, err, zorvo::ErrorText(err).text);
            return nullptr;
        }
        slot = slot_text;
    }
    char bay[kTextSize];
    zorvo_bay_to_string(bay, sizeof bay, loc->bay, &err);
    if (err) {
        zt_dbpath_SLOT_BAY_FAILED(db, err, zorvo::ErrorText(err).text);
        return nullptr;
    }
    const char *fru = zorvo_fru_to_shortstring(loc->fru, &err);

    if (dynamic) {
        // A FRU kind without text and a root request leave their components
        // empty: the layout keeps its shape.
        snprintf(dst, size, "%s/%s/%s/%s/db/%s/%s", root, fru ? fru : "", slot, bay, bay, db ? db : "");
    } else {
        zorvo::dbpath::format(root, fru, slot, bay, db, dst, size);
    }
    if (err)
        zt_dbpath_FRU_FAILED(db, err, zorvo::ErrorText(err).text);
    return dst;
}
