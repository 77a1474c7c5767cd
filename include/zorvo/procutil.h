/* Process identity: process tags and the process table records. */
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

ZORVO_END_DECLS

#endif
