/* Answers from the environment that the process launcher sets: launch and
 * feature switches, and the paths of the process databases. Nothing is cached:
 * every call reads the environment (and the chassis attributes) afresh. */
#ifndef ZORVO_ENV_H
#define ZORVO_ENV_H

#include <zorvo/api.h>

#include <stdint.h>

#include <zorvo/location.h>

ZORVO_BEGIN_DECLS

/* 1 when DYNAMIC_TEST_LAUNCH (DYNAMIC_LUA_LAUNCH) is set, to any value; else 0.
 * One getenv(): any thread, as long as no thread changes the environment
 * meanwhile; nothing is allocated. */
ZORVO_API int32_t env_is_zorvo_dynamic_launch(void) ZORVO_NOEXCEPT;
ZORVO_API int32_t env_is_zorvo_dynamic_lua_launch(void) ZORVO_NOEXCEPT;

/* 1 when a field of SUPPORT_FEATURE (fields separated by ':') begins with
 * `feature`, else 0; 0 for a null name or an unset variable. "ipv6" matches the
 * fields "ipv6" and "ipv6_mcast"; an empty name matches any field. The list is
 * split in a tracked copy of its own (0 when the copy cannot be had), so the
 * environment is left as it is. Thread-safe as long as no thread changes the
 * environment meanwhile; not async-signal-safe (it allocates). */
ZORVO_API int32_t env_feature_check(const char *feature) ZORVO_NOEXCEPT;

/* Database paths.
 *
 * Every operation writes a path into `dst`, NUL-terminated and cut to size - 1
 * characters without notice (nothing is written when size is 0), and returns
 * `dst`, or null when the path cannot be built. A null `db` asks for the root
 * directory of the databases instead of one database. Each step is reported
 * under the trace module "zorvo" (level 7 progress, 3 failures, 0 the ends of
 * the process); the module is registered by the first call.
 *
 * Roots come from the environment; a variable counts as set also when empty:
 *   ZORVO_RAMFS_DIR      location-based layout; required
 *   ZORVO_TDLDB_PATH     bay-based layout; default "/tmp/db"
 *   ZORVO_TDLDB_RCOW_PATH  bay-based layout, for databases whose names match the
 *                        chassis's RCOW expression; default "/tmp/db"
 *   ZORVO_TDLDB_HUGETLBFS_PATH, ZORVO_TDLDB_HUGETLBFS_OVERFLOW_PATH
 *                        huge-page databases and their overflow areas; no default
 * and the chassis attributes VESKKEY_CHASSIS_ATTRS_CC_DATABASE_PER_SLOT,
 * VESKKEY_CHASSIS_ATTRS_SNAPSHOT_CAPABLE and VESKKEY_CHASSIS_ATTRS_RCOW_DB_NAME_REGEX
 * are read on every call.
 *
 * Thread-safe as long as no thread changes the environment meanwhile; not
 * async-signal-safe (they allocate, through the regular expression and the
 * chassis services). */

/* The location-based path:
 *   <ZORVO_RAMFS_DIR>/<fru>/tdldb/[<slot>/]<bay>/<db>    (root: without /<db>)
 * with the slot for FRU kind ZORVO_FRU_CC on a chassis that keeps databases
 * per slot. In a dynamic test launch (DYNAMIC_TEST_LAUNCH set):
 *   <ZORVO_RAMFS_DIR>/<fru>/<slot>/<bay>/db/<bay>/<db>    (root: empty <db>)
 * Texts are those of the location services (zorvo/location.h). Null for FRU kind
 * ZORVO_FRU_FAN, a location without bay, a dynamic launch without slot, an unset
 * ZORVO_RAMFS_DIR or a slot or bay that does not convert; after those checks
 * `dst` holds the location's text even when the result is null. A FRU kind
 * without text still gives a path, without the <fru>/tdldb part
 * (<ZORVO_RAMFS_DIR>/<bay>/<db>; in the dynamic layout an empty <fru>), and a
 * level-3 message. `loc` must not be null. */
ZORVO_API char *env_tdl_database_path_for_loc(const char *db, const struct zorvo_location *loc, char *dst,
                                              uint32_t size) ZORVO_NOEXCEPT;

/* The bay-based path: <root>/[<slot>/]<bay>/<db> (root request: without /<db>).
 * The root is ZORVO_TDLDB_RCOW_PATH for a named database on a snapshot-capable
 * chassis whose RCOW expression (a POSIX basic regular expression, searched
 * anywhere in the name) matches, does not compile or cannot be read; otherwise
 * ZORVO_TDLDB_PATH; "/tmp/db" for either when it is not set. On a chassis that
 * keeps databases per slot, ZORVO_FRU_LOCAL must be set (else null, `dst`
 * untouched); when it is "ZORVO_FRU_CC", ZORVO_SLOT_LOCAL (when set) is the slot
 * component. `bay` must not be null: a null bay ends the process (zassert). */
ZORVO_API char *env_tdl_database_path_for_bay(const char *db, const char *bay, char *dst,
                                              uint32_t size) ZORVO_NOEXCEPT;
/* As env_tdl_database_path_for_bay, with the bay written as "%d". */
ZORVO_API char *env_tdl_database_path_for_baynum(const char *db, int32_t bay, char *dst,
                                                 uint32_t size) ZORVO_NOEXCEPT;

/* The path for the local bay, ZORVO_BAY_LOCAL: env_tdl_database_path_for_bay,
 * or env_tdl_database_hugetlbfs_path_for_bay when DB_HUGETLB is set. Ends the
 * process with abort() after a level-0 message when ZORVO_BAY_LOCAL is not set,
 * or when DB_HUGETLB is set but ZORVO_TDLDB_HUGETLBFS_PATH is not. Null only as
 * env_tdl_database_path_for_bay is: on a chassis that keeps databases per slot
 * when ZORVO_FRU_LOCAL is not set. */
ZORVO_API char *env_tdl_database_path(const char *db, char *dst, uint32_t size) ZORVO_NOEXCEPT;

/* <ZORVO_TDLDB_HUGETLBFS_PATH>/<bay>/<db> (root request: without /<db>); null
 * when the variable is not set. `bay` must not be null (zassert). */
ZORVO_API char *env_tdl_database_hugetlbfs_path_for_bay(const char *db, const char *bay, char *dst,
                                                        uint32_t size) ZORVO_NOEXCEPT;
ZORVO_API char *env_tdl_database_hugetlbfs_path_for_baynum(const char *db, int32_t bay, char *dst,
                                                           uint32_t size) ZORVO_NOEXCEPT;

/* <ZORVO_TDLDB_HUGETLBFS_OVERFLOW_PATH>/<bay>/<db> (root request: without
 * /<db>); null when the variable is not set. `bay` must not be null (zassert). */
ZORVO_API char *env_tdl_database_hugedb_overflow_path_for_bay(const char *db, const char *bay, char *dst,
                                                              uint32_t size) ZORVO_NOEXCEPT;
ZORVO_API char *env_tdl_database_hugedb_overflow_path_for_baynum(const char *db, int32_t bay, char *dst,
                                                                 uint32_t size) ZORVO_NOEXCEPT;
/* The overflow path for the local bay, ZORVO_BAY_LOCAL; null when the overflow
 * root is not set. DB_HUGETLB is not consulted. Ends the process with abort()
 * after a level-0 message when ZORVO_BAY_LOCAL is not set. */
ZORVO_API char *env_tdl_database_hugedb_overflow_path(const char *db, char *dst, uint32_t size) ZORVO_NOEXCEPT;

ZORVO_END_DECLS

#endif
