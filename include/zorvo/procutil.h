/* Process identity: process tags, the process tables, self identification,
 * the single-instance check and tag switching.
 *
 * Every process of the system has a process tag. For each platform family the
 * library carries a process table of ZPROC_TABLE_SIZE records: the processes
 * that run on that family, defined records first, the rest zero. The table of
 * the running platform is selected once per process, on first use (from the
 * platform family and, on family 0, the image variant), and kept; every
 * lookup walks its records in order. A process finds its own tag from the tag
 * name stamped into its executable (zorvo/buildinfo.h).
 *
 * Returned texts point into the constant tables or to constant strings and
 * are never freed. Every call may be made from any thread; none takes a lock.
 * Diagnostics go to the trace under the module "procutil".
 *
 * Signals: selecting the table reads the board, and resolving the own tag
 * reads the executable's stamp (both read files and allocate), so keep the
 * first calls out of signal handlers. Once the table is selected and the own
 * tag resolved, the lookups by tag and by executable name, zorvo_proctag_self()
 * and zorvo_set_zproc_tag_cache() are plain reads and stores, safe in a
 * signal handler; zorvo_proctag_str_to_enum() also reads the environment, and
 * zorvo_proc_abspath(), zorvo_proc_check_dup() and zorvo_switch_proctag()
 * are never safe there.
 */
#ifndef ZORVO_PROCUTIL_H
#define ZORVO_PROCUTIL_H

#include <zorvo/api.h>

#include <stddef.h>
#include <stdint.h>

ZORVO_BEGIN_DECLS

#define ZPROC_TEXT_SIZE 128

/* One record of a process table: 908 bytes, fields in this order without gaps.
 * Texts are NUL-terminated and zero-filled after the terminator. Launchers and
 * supervisors read the whole record; the library reads tag and the names. */
typedef struct zproc_entry {
    uint32_t tag;                               /* the process tag */
    char tag_name[ZPROC_TEXT_SIZE];             /* "ZPROC_" and an upper-case identifier */
    uint32_t in_use;                            /* 1 in defined records, 0 in the zero-filled ones */
    char name_short[ZPROC_TEXT_SIZE];           /* short lower-case name, used in lock-file names */
    char name_long[ZPROC_TEXT_SIZE];            /* one-line description */
    char name_proc[ZPROC_TEXT_SIZE];            /* file name of the executable */
    char tracelog_size[ZPROC_TEXT_SIZE];        /* empty, a number, or a shell command substitution */
    char max_tracelog_num[ZPROC_TEXT_SIZE];     /* empty, a number, or a shell command substitution */
    char instances[ZPROC_TEXT_SIZE];            /* empty or a shell command substitution */
    uint32_t service_flag;                      /* 1 for long-running services */
} zproc_entry;

#ifdef __cplusplus
#define ZORVO_STATIC_ASSERT static_assert
#else
#define ZORVO_STATIC_ASSERT _Static_assert
#endif
ZORVO_STATIC_ASSERT(sizeof(zproc_entry) == 908, "zproc_entry is 908 bytes");
ZORVO_STATIC_ASSERT(offsetof(zproc_entry, in_use) == 132, "zproc_entry layout");
ZORVO_STATIC_ASSERT(offsetof(zproc_entry, service_flag) == 904, "zproc_entry layout");

/* Special tags; none has a record in any table. 40 is never used. */
#define ZPROC_SELF 41u    /* the calling process: lookups use zorvo_proctag_self() */
#define ZPROC_ANY 42u     /* any process */
#define ZPROC_NONE 43u    /* no such tag: every failed name-to-tag lookup */
#define ZPROC_UNKNOWN 44u /* an unknown process */
#define ZPROC_TEST 45u    /* a test process */
/* Tag 120 is known by name also where the running table has no record of it. */
#define ZPROC_MULTI_THREAD_TEST 120u

/* Records per process table. */
#define ZPROC_TABLE_SIZE 293

/* The running platform's table (ZPROC_TABLE_SIZE records); selects it first
 * when needed. */
ZORVO_API const zproc_entry *zorvo_get_proclist(void) ZORVO_NOEXCEPT;
/* ZPROC_TABLE_SIZE; selects nothing. */
ZORVO_API uint32_t zorvo_proclist_size(void) ZORVO_NOEXCEPT;

/* A tag's names in the running table: the field of the first record, in table
 * order, whose tag is `tag` (ZPROC_SELF stands for zorvo_proctag_self()), or
 * null. The zero-filled records carry tag 0 and empty texts: on a table
 * without a record of tag 0, tag 0 gives "". zorvo_proctag_enum_to_str() gives
 * "ZPROC_TEST" for ZPROC_TEST without selecting the table; the others give
 * null for it. */
ZORVO_API const char *zorvo_proctag_enum_to_str(uint32_t tag) ZORVO_NOEXCEPT;
ZORVO_API const char *zorvo_proctag_to_name_short(uint32_t tag) ZORVO_NOEXCEPT;
ZORVO_API const char *zorvo_proctag_to_name_long(uint32_t tag) ZORVO_NOEXCEPT;
ZORVO_API const char *zorvo_proctag_to_name_proc(uint32_t tag) ZORVO_NOEXCEPT;

/* The tag of a tag name: the first record of the running table whose
 * tag_name is `name` (exactly), else "ZPROC_SELF", "ZPROC_ANY",
 * "ZPROC_UNKNOWN" and "ZPROC_MULTI_THREAD_TEST" give their tags; in a dynamic
 * test launch (env_is_zorvo_dynamic_launch()) any other name gives
 * ZPROC_TEST, otherwise "ZPROC_TEST" gives ZPROC_TEST and the rest ZPROC_NONE.
 * Null gives ZPROC_NONE without selecting the table. */
ZORVO_API uint32_t zorvo_proctag_str_to_enum(const char *name) ZORVO_NOEXCEPT;
/* The tag of the first record whose executable name (name_proc) is `name`;
 * ZPROC_NONE for null or no match. */
ZORVO_API uint32_t zorvo_procname_str_to_enum(const char *name) ZORVO_NOEXCEPT;
/* 1 for a tag below 40, ZPROC_SELF and ZPROC_ANY; 0 for every other value. */
ZORVO_API int zorvo_proctag_valid(uint32_t tag) ZORVO_NOEXCEPT;

/* The calling process's own tag, kept once resolved: the tag of the name
 * stamped into its executable. ZPROC_NONE while it cannot be determined
 * (tried again on the next call); in a dynamic test or Lua launch the tag of
 * CUSTOM_ZPROC_TAG when the executable carries no stamp, else ZPROC_TEST. */
ZORVO_API uint32_t zorvo_proctag_self(void) ZORVO_NOEXCEPT;
/* Stores `tag` as the own tag, unchecked; ZPROC_NONE makes the next
 * zorvo_proctag_self() resolve again. */
ZORVO_API void zorvo_set_zproc_tag_cache(uint32_t tag) ZORVO_NOEXCEPT;
/* The absolute path of the running executable into `buf` (FULL_PROC_PATH in a
 * dynamic test launch, cut to size - 1 characters). Returns `buf`, or null for
 * a null buffer, a size of 0 or less (nothing written), FULL_PROC_PATH unset
 * in a dynamic test launch, or a path that cannot be read or does not fit
 * (then `buf` holds ""); the last two with a level-3 message. */
ZORVO_API char *zorvo_proc_abspath(char *buf, int32_t size) ZORVO_NOEXCEPT;

/* Whether another instance of this process runs at this chassis location: 0
 * when this process holds (or now takes) the write lock on
 * /var/tmp/<name_short>-<location>.lock, 1 when another process holds it
 * (with a level-3 message naming the holder's pid). The lock never waits. A
 * holder that lets go between the refusal and the question who it is leaves
 * the lock to this check, which asks for it again; after a few such rounds it
 * answers 1 and names the holder as -1, never itself.
 * Once taken it is kept, on a descriptor closed on exec (never 0, 1 or 2),
 * until the process ends or execs; a later call answers 0 at once, and of
 * threads that check at the same time each gets 0. A location that cannot be resolved, an own tag
 * without a record (ZPROC_TEST and ZPROC_NONE have none), a lock file name
 * longer than 255 characters, or a lock file that cannot be opened (also a
 * symbolic link, which is never followed) or locked ends the process with
 * abort() after a level-0 message. */
ZORVO_API int zorvo_proc_check_dup(void) ZORVO_NOEXCEPT;
/* Takes the identity stamped into a loaded library: `handle` is dlopen()'s
 * and must stay loaded during the call, `name` is used in messages only.
 * Returns the new own tag (ZPROC_NONE when the library's stamped name is in
 * no table), or ZPROC_NONE with the own tag unchanged for a null handle, no
 * link map (level-3 message) or no stamp. The switch is reported at level 5. */
ZORVO_API uint32_t zorvo_switch_proctag(const char *name, void *handle) ZORVO_NOEXCEPT;

/* The forty process tables and their fetch functions, which only return the
 * table's address. */
ZORVO_API extern const zproc_entry zproc_tavel_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_orrin_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_quilla_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_ostrel_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_marlet_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_fennic_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_doverin_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_lusk_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_arben_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_corvel_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_palisk_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_tiveron_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_brannoc_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_yselle_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_drummel_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_kaspen_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_olvar_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_venholt_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_tessel1_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_tessel2_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_halden_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_pimbrel_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_quennet_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_astrel_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_lumberg_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_ivrel_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_drossen_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_melk_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_orvinne_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_vastrel_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_gorrin_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_tembra_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_hollin_adv_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_hollin_lite_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_nimbrel_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_kolbeck_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_arvello_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_dessa_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_wendric_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API extern const zproc_entry zproc_ulvo_zproclist[ZPROC_TABLE_SIZE];
ZORVO_API const zproc_entry *zproc_tavel_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_orrin_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_quilla_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_ostrel_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_marlet_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_fennic_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_doverin_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_lusk_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_arben_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_corvel_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_palisk_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_tiveron_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_brannoc_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_yselle_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_drummel_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_kaspen_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_olvar_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_venholt_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_tessel1_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_tessel2_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_halden_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_pimbrel_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_quennet_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_astrel_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_lumberg_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_ivrel_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_drossen_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_melk_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_orvinne_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_vastrel_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_gorrin_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_tembra_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_hollin_adv_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_hollin_lite_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_nimbrel_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_kolbeck_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_arvello_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_dessa_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_wendric_fetch_zproclist(void) ZORVO_NOEXCEPT;
ZORVO_API const zproc_entry *zproc_ulvo_fetch_zproclist(void) ZORVO_NOEXCEPT;

ZORVO_END_DECLS

#endif
