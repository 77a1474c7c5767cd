/* Layout of a trace file (.ztr), shared by the recorder and ztrace-decode.
 *
 * A process records into one file, mapped shared, so that whatever was written
 * before the process died (abort, SIGKILL) is in the page cache and can be read
 * afterwards. All fields are little-endian and laid out identically on 32- and
 * 64-bit builds, so a trace made on the ARM target decodes on the build machine.
 *
 *   [0, header_size)                      file header, module levels, module, object and
 *                                         catalogue tables
 *   [header_size + i*chunk_size, ...)     chunk i: chunk header, then records
 *   [header_size + chunk_count*chunk_size, + copy_size)
 *                                         copies of the catalogue sections of the
 *                                         process's objects (version 4 on)
 *
 * Each thread writes into a chunk of its own; a full chunk is replaced by the
 * next free one in claim order. Once every chunk has been used, a claim takes
 * the oldest chunk that no live thread owns, or one of the few after it that
 * its own thread wrote last (whose memory is still in that processor's cache).
 * Records are self-delimiting and start on eight bytes; chunks are cleared
 * when claimed, so zero words after the last record end a chunk. A record's
 * first word is its first store, so a record that was reserved but never
 * written (its emit interrupted by a signal whose handler emitted and ended
 * the process) leaves a run of zero words between records: a reader skips it,
 * and the records after it still read.
 *
 * The file has its full size from the start, but its blocks are reserved as
 * they come into use: the header a page at a time as its tables fill, a chunk
 * when it is first claimed. A chunk never reserved is a hole that reads as
 * zeros, a free chunk.
 *
 * The process that records holds an exclusive flock() on the file for as long
 * as it lives; a file that is locked is never truncated or replaced.
 */
#ifndef ZORVO_SRC_HOST_TRACE_ZTR_FILE_H
#define ZORVO_SRC_HOST_TRACE_ZTR_FILE_H

#include <stddef.h>
#include <stdint.h>

#define ZTR_MAGIC "ZORVOTR1"
#define ZTR_VERSION 6u
/* Version 5 is version 6 with each of the module, object and catalogue tables
 * in one piece, at ZTR_OFF_MODULES, ZTR_OFF_OBJECTS and ZTR_OFF_CATALOGUES
 * (see ztr_module_off() and the others below).
 * Version 4 is version 5 with an object table of paths alone (slots of
 * ZTR_V4_OBJECT_SLOT bytes), naming only the objects that hold catalogues.
 * Version 3, the oldest read, is version 4 without the per-module level words,
 * the names (chunk headers of ZTR_V3_CHUNK_HEADER bytes, no program name) and
 * the catalogue copy area. */
#define ZTR_VERSION_WHOLE_TABLES 5u /* each table in one piece */
#define ZTR_VERSION_NO_MAP 4u    /* object slots of ZTR_V4_OBJECT_SLOT bytes: a path */
#define ZTR_VERSION_NO_LEVELS 3u /* one level for the whole process */
#define ZTR_VERSION_NO_NAMES 3u  /* chunk headers of ZTR_V3_CHUNK_HEADER bytes */
#define ZTR_V3_CHUNK_HEADER 40u
#define ZTR_V4_OBJECT_SLOT 256u /* a path, terminated */

#define ZTR_HEADER_SIZE 65536u
#define ZTR_CHUNK_SIZE 16384u
#define ZTR_MAX_MODULES 256u
#define ZTR_MODULE_NAME 32u
#define ZTR_MAX_OBJECTS 64u
#define ZTR_OBJECT_PATH 192u /* bytes of an object's path with its terminator; a longer path is cut */
#define ZTR_BUILD_ID_MAX 32u /* bytes of a GNU build id kept; longer ones are not kept */
#define ZTR_MAX_CATALOGUES 1024u /* a power of two: the table is open-addressed */
#define ZTR_PROGRAM_PATH 256u
#define ZTR_THREAD_NAME 16u  /* a thread's name, as the kernel keeps it (PR_GET_NAME) */
#define ZTR_PROGRAM_NAME 32u /* the program's short name (its argv[0] without directory) */

/* The header is reserved a page at a time, as its tables fill. The first slots
 * of each table lie in the two pages that every process writes (version 6 on):
 * a small process, with a handful of modules and catalogues and a dozen
 * objects, takes no page more.
 *
 *   page 0      the fixed fields; catalogue slots 0-31 at ZTR_OFF_FIRST_CATALOGUES;
 *               the level words at ZTR_OFF_LEVELS
 *   page 1      module slots 0-15 at ZTR_OFF_MODULES; object slots 0-13 after them
 *   pages 2-3   module slots 16-255 at ZTR_OFF_MORE_MODULES
 *   pages 4-7   object slots 14-63 at ZTR_OFF_MORE_OBJECTS
 *   pages 8-15  catalogue slots 32-1023 at ZTR_OFF_CATALOGUES
 */
#define ZTR_HEADER_PAGE 4096u
#define ZTR_OFF_FIRST_CATALOGUES 1024u
#define ZTR_FIRST_CATALOGUES 32u
#define ZTR_OFF_LEVELS 2048u
#define ZTR_OFF_MODULES 4096u
#define ZTR_FIRST_MODULES 16u
#define ZTR_OFF_FIRST_OBJECTS 4608u /* ZTR_OFF_MODULES + ZTR_FIRST_MODULES module slots */
#define ZTR_FIRST_OBJECTS 14u
#define ZTR_OFF_MORE_MODULES 8192u
#define ZTR_OFF_MORE_OBJECTS 16384u
#define ZTR_OFF_CATALOGUES 32768u
/* Version 5 and older: the object table in one piece. */
#define ZTR_OFF_OBJECTS 12288u

/* Clock of the record time stamps. */
#define ZTR_CLOCK_MONOTONIC 0u /* nanoseconds of CLOCK_MONOTONIC */
#define ZTR_CLOCK_TICKS 1u     /* processor counter ticks, ticks_per_sec apart; where the
                                  processor does not state its rate (ticks_per_sec 0), the
                                  decoder derives it from the file's (counter, CLOCK_MONOTONIC)
                                  pairs: the header's base and rate pair, and each chunk's */

struct ztr_file_header {
    /* Fixed when the file is set up, and covered by `checksum`. */
    char magic[8];            /* ZTR_MAGIC, without terminator; written last */
    uint32_t version;         /* ZTR_VERSION */
    uint32_t header_size;     /* ZTR_HEADER_SIZE */
    uint32_t chunk_size;      /* ZTR_CHUNK_SIZE */
    uint32_t chunk_count;     /* chunks that follow the header */
    uint32_t pid;
    uint32_t clock;           /* ZTR_CLOCK_* */
    uint64_t ticks_per_sec;   /* ZTR_CLOCK_TICKS: as the processor states it; 0 unknown */
    uint64_t base_time;       /* record time at the moment below */
    uint64_t base_mono_ns;    /* CLOCK_MONOTONIC at base_time */
    uint64_t base_real_ns;    /* CLOCK_REALTIME at base_time */
    uint32_t max_level;       /* starting level of modules that ZTRACE_LEVEL does not name */
    uint32_t reserved;        /* 0 */
    char program[ZTR_PROGRAM_PATH]; /* the executable, NUL-terminated */
    uint64_t checksum;        /* ztr_header_checksum() of the fields above */
    /* Counters, updated while recording. */
    uint32_t next_chunk_seq;  /* claims made so far */
    uint32_t dropped;         /* messages not recorded: no free chunk, or not ready */
    uint32_t module_count;    /* module slots claimed */
    uint32_t object_count;    /* object slots claimed; past ZTR_MAX_OBJECTS: objects not recorded */
    /* Where ticks_per_sec is 0: a (counter, CLOCK_MONOTONIC ns) pair read later
     * than the base, rewritten with a wider span while the process is young.
     * Two slots: a pair is written into the one not in use, then rate_pair
     * names it, so that a process that dies meanwhile leaves a whole pair. */
    uint32_t rate_pair;       /* 1 + the slot written last; 0: none yet */
    uint32_t spare;           /* 0 */
    uint64_t rate_pairs[2][2];
    /* Fixed at set-up, written before the magic. */
    char program_name[ZTR_PROGRAM_NAME]; /* NUL-terminated */
    uint32_t copy_size;       /* bytes of the catalogue copy area after the last chunk */
    /* Updated while recording. */
    uint32_t copy_used;       /* bytes of the area claimed; past copy_size: a claim refused */
    uint32_t copy_refused;    /* objects whose catalogues the area had no room for */
    uint32_t copy_failed;     /* objects whose catalogues could not be read from their file */
};

/* An object's catalogue sections, copied into the area once, when the process
 * first meets one of its catalogues: the sections named ".ztrace_luids_*",
 * ".ztrace_format_strings" and ".ztrace_decoder", as the ELF file holds them.
 * Entries start on ZTR_COPY_ALIGN bytes, up to copy_used (or copy_size, the
 * lesser); a page whose entry size is 0 holds no entry (one that could not be
 * reserved), and an entry not ready is one not written whole. */
#define ZTR_COPY_ALIGN 4096u
#define ZTR_COPY_DEFAULT_KIB 64u

struct ztr_copy_entry {
    uint32_t size;     /* bytes of the entry, a multiple of ZTR_COPY_ALIGN */
    uint32_t object;   /* object slot + 1 of the file the sections came from */
    uint32_t sections; /* ztr_copy_section entries that follow */
    uint32_t ready;    /* 1 once the whole entry is written (stored last) */
};

/* Followed by the name (name_len bytes, no terminator), then the section's
 * bytes; the next section starts on eight bytes. */
struct ztr_copy_section {
    uint32_t size;     /* bytes of the section */
    uint16_t name_len;
    uint16_t reserved; /* 0 */
};

/* FNV-1a (64-bit) of the fixed fields, from `version` up to `checksum`, given
 * the header's bytes. The fields are little-endian, so the bytes are the same
 * on every build. */
static inline uint64_t ztr_header_checksum(const unsigned char *header)
{
    const unsigned char *p = header + offsetof(struct ztr_file_header, version);
    const unsigned char *end = header + offsetof(struct ztr_file_header, checksum);
    uint64_t h = 14695981039346656037ull;
    for (; p < end; ++p)
        h = (h ^ *p) * 1099511628211ull;
    return h;
}

/* Module identifier i+1 is slot i; identifier 0 is the unregistered module "". */
struct ztr_module_slot {
    char name[ZTR_MODULE_NAME]; /* NUL-terminated; empty while being written */
};

/* Where slot i of each table lies in a file of `version`. */
static inline size_t ztr_module_off(uint32_t version, size_t i)
{
    if (version <= ZTR_VERSION_WHOLE_TABLES || i < ZTR_FIRST_MODULES)
        return ZTR_OFF_MODULES + i * ZTR_MODULE_NAME;
    return ZTR_OFF_MORE_MODULES + (i - ZTR_FIRST_MODULES) * ZTR_MODULE_NAME;
}

static inline size_t ztr_object_off(uint32_t version, size_t i)
{
    if (version <= ZTR_VERSION_NO_MAP)
        return ZTR_OFF_OBJECTS + i * ZTR_V4_OBJECT_SLOT;
    if (version == ZTR_VERSION_WHOLE_TABLES)
        return ZTR_OFF_OBJECTS + i * 256u;
    if (i < ZTR_FIRST_OBJECTS)
        return ZTR_OFF_FIRST_OBJECTS + i * 256u;
    return ZTR_OFF_MORE_OBJECTS + (i - ZTR_FIRST_OBJECTS) * 256u;
}

static inline size_t ztr_catalogue_off(uint32_t version, size_t i)
{
    if (version <= ZTR_VERSION_WHOLE_TABLES)
        return ZTR_OFF_CATALOGUES + i * 32u;
    if (i < ZTR_FIRST_CATALOGUES)
        return ZTR_OFF_FIRST_CATALOGUES + i * 32u;
    return ZTR_OFF_CATALOGUES + (i - ZTR_FIRST_CATALOGUES) * 32u;
}

/* The module table's level words, one per module identifier: the highest level
 * the module records, read by every emit of the module. Another process may
 * change a word (ztrace-level), and does nothing else: it sets the level, keeps
 * in the byte above it the level that the trace last noted, and sets
 * ZTR_LEVEL_CHANGED; the next emit of the module clears the flag and records
 * the change (a ZTR_KIND_LEVEL record). Identifiers are taken modulo
 * ZTR_LEVEL_WORDS: those beyond the module table, which no registration gives,
 * share words that hold the starting level. */
#define ZTR_LEVEL_WORDS 512u
#define ZTR_LEVEL_MASK 0xffu
#define ZTR_LEVEL_FROM_SHIFT 8
#define ZTR_LEVEL_CHANGED 0x10000u

static inline uint32_t ztr_level_of(uint32_t word)
{
    return word & ZTR_LEVEL_MASK;
}

/* The level that the trace has noted for a word: the one before a change not
 * yet recorded, else the level itself. */
static inline uint32_t ztr_level_noted(uint32_t word)
{
    return (word & ZTR_LEVEL_CHANGED) ? (word >> ZTR_LEVEL_FROM_SHIFT) & ZTR_LEVEL_MASK : word & ZTR_LEVEL_MASK;
}

/* An object loaded in the process (the program, a shared library, the
 * dynamic loader, the kernel's vDSO): where it lay, so that a decoder can place
 * the addresses of backtraces and catalogues in it, and which build it was.
 * Recorded at set-up for the objects loaded then, and for those loaded later
 * when a catalogue or a backtrace first meets an address none of the table
 * holds. A slot is written whole before its path, whose first byte is
 * stored last; the latest slot that holds an address is the one that held it
 * last (an object unloaded keeps its slot). */
struct ztr_object_slot {
    uint64_t bias;          /* run-time address minus the address in the ELF file */
    uint64_t start;         /* bias + the first loaded segment's address, rounded down to its p_align */
    uint64_t end;           /* bias + the end of the last loaded segment */
    uint32_t build_id_len;  /* bytes of build_id; 0: the object has none (or a longer one) */
    uint32_t reserved;      /* 0 */
    uint8_t build_id[ZTR_BUILD_ID_MAX]; /* the NT_GNU_BUILD_ID note's bytes */
    char path[ZTR_OBJECT_PATH]; /* NUL-terminated, "[vdso]" for the kernel's; empty while being written */
};

/* A catalogue seen by the process: records name it by its slot index. */
struct ztr_catalogue_slot {
    uint64_t addr;       /* address of the digest in the process; 0 = free slot */
    uint8_t digest[16];  /* the catalogue's digest, copied from addr */
    uint32_t object;     /* object slot + 1 of the object that holds it; 0 unknown */
    uint32_t ready;      /* 1 once digest and object are written */
};

/* `seq` and `lost` form one 64-bit word, stored at once when a chunk is taken
 * for reuse: its old records vanish from the file in the same store that counts
 * them, so a process that dies at any moment neither shows them twice nor loses
 * them silently. */
struct ztr_chunk_header {
    uint32_t owner;        /* thread id that writes into the chunk; 0 = free */
    uint32_t tid;          /* thread id of the records */
    uint32_t seq;          /* claim sequence + 1; 0 while free or being cleared */
    uint32_t lost;         /* messages of earlier uses of the chunk, lost to its reuse */
    uint64_t base_time;    /* record time at claim ... */
    uint64_t base_mono_ns; /* ... and CLOCK_MONOTONIC at the same moment */
    uint32_t records;      /* records reserved in this use of the chunk: what its reuse loses */
    uint32_t spare;        /* 0 */
    char thread_name[ZTR_THREAD_NAME]; /* the thread's name as it claimed the chunk, NUL-terminated */
};

/* Record word 0. */
#define ZTR_REC_LEN_MASK 0xffffu  /* total record length in bytes, a multiple of 8 */
#define ZTR_REC_KIND_SHIFT 16
#define ZTR_REC_KIND_MASK 0xffu
#define ZTR_REC_COMMITTED 0x80000000u

#define ZTR_KIND_MESSAGE 0u   /* payload: the arguments in signature order */
#define ZTR_KIND_BACKTRACE 1u /* payload: u32 count, then count u64 addresses */
#define ZTR_KIND_LEVEL 2u     /* payload: u32 level before, u32 level after; the record's
                                 module is the one changed, its catalogue ZTR_NO_CATALOGUE */
#define ZTR_NO_CATALOGUE 0xffffu

/* Text arguments: u32 length, then the bytes without terminator. */
#define ZTR_TEXT_NULL 0xffffffffu /* length of an absent (null) text; no bytes follow */
#define ZTR_TEXT_MAX 2048u        /* longer texts are cut to this many bytes */
#define ZTR_BACKTRACE_MAX 64u     /* frames recorded per backtrace */

struct ztr_record_header {
    uint32_t word0;      /* length | kind << 16 | committed */
    uint16_t catalogue;  /* catalogue slot */
    uint16_t index;      /* message index in its catalogue */
    uint64_t time;       /* in the file's clock */
    uint16_t module;     /* module identifier */
    uint8_t indent;      /* backtrace nesting depth */
    uint8_t reserved;
    uint32_t level;      /* level word: level << 24 | flags */
};

#define ZTR_RECORD_MAX (ZTR_CHUNK_SIZE - sizeof(struct ztr_chunk_header))

#ifdef __cplusplus
static_assert(sizeof(ztr_file_header) == 440, "file header layout");
static_assert(offsetof(ztr_file_header, program_name) == 392, "file header layout");
static_assert(offsetof(ztr_file_header, rate_pairs) == 360, "file header layout");
static_assert(offsetof(ztr_file_header, ticks_per_sec) == 32, "file header layout");
static_assert(offsetof(ztr_file_header, checksum) == 328, "file header layout");
static_assert(sizeof(ztr_file_header) <= ZTR_OFF_LEVELS, "header fits before the level words");
static_assert(ZTR_OFF_LEVELS + ZTR_LEVEL_WORDS * 4 <= ZTR_OFF_MODULES, "level words fit before the module names");
static_assert(ZTR_LEVEL_WORDS > ZTR_MAX_MODULES && (ZTR_LEVEL_WORDS & (ZTR_LEVEL_WORDS - 1)) == 0,
              "every registered identifier has a word of its own, found by a mask");
static_assert(ZTR_OFF_MODULES + ZTR_MAX_MODULES * sizeof(ztr_module_slot) <= ZTR_OFF_OBJECTS, "version 5 module table");
static_assert(ZTR_OFF_OBJECTS + ZTR_MAX_OBJECTS * sizeof(ztr_object_slot) <= ZTR_OFF_CATALOGUES, "version 5 object table");
// Version 6: each piece of each table where the layout above has it, none over another.
static_assert(sizeof(ztr_file_header) <= ZTR_OFF_FIRST_CATALOGUES &&
                  ZTR_OFF_FIRST_CATALOGUES + ZTR_FIRST_CATALOGUES * sizeof(ztr_catalogue_slot) == ZTR_OFF_LEVELS,
              "first catalogue slots between the fixed fields and the level words");
static_assert(ZTR_OFF_FIRST_OBJECTS == ZTR_OFF_MODULES + ZTR_FIRST_MODULES * sizeof(ztr_module_slot) &&
                  ZTR_OFF_FIRST_OBJECTS + ZTR_FIRST_OBJECTS * sizeof(ztr_object_slot) <= ZTR_OFF_MODULES + ZTR_HEADER_PAGE,
              "first module and object slots in page 1");
static_assert(ZTR_OFF_MORE_MODULES + (ZTR_MAX_MODULES - ZTR_FIRST_MODULES) * sizeof(ztr_module_slot) <= ZTR_OFF_MORE_OBJECTS,
              "module slots 16 on in pages 2-3");
static_assert(ZTR_OFF_MORE_OBJECTS + (ZTR_MAX_OBJECTS - ZTR_FIRST_OBJECTS) * sizeof(ztr_object_slot) <= ZTR_OFF_CATALOGUES,
              "object slots 14 on in pages 4-7");
static_assert(ZTR_OFF_CATALOGUES + (ZTR_MAX_CATALOGUES - ZTR_FIRST_CATALOGUES) * sizeof(ztr_catalogue_slot) <= ZTR_HEADER_SIZE,
              "catalogue slots 32 on in pages 8-15");
static_assert(ZTR_OFF_MODULES % ZTR_HEADER_PAGE == 0 && ZTR_OFF_MORE_MODULES % ZTR_HEADER_PAGE == 0 &&
                  ZTR_OFF_MORE_OBJECTS % ZTR_HEADER_PAGE == 0 && ZTR_OFF_CATALOGUES % ZTR_HEADER_PAGE == 0 &&
                  ZTR_HEADER_PAGE % sizeof(ztr_object_slot) == 0 && ZTR_OFF_FIRST_OBJECTS % sizeof(ztr_object_slot) == 0,
              "no slot crosses a page");
static_assert(sizeof(ztr_object_slot) == 256 && offsetof(ztr_object_slot, path) == 64, "object slot layout");
static_assert(ZTR_OFF_OBJECTS + ZTR_MAX_OBJECTS * ZTR_V4_OBJECT_SLOT <= ZTR_OFF_CATALOGUES, "version 4 object table");
static_assert(sizeof(ztr_catalogue_slot) == 32, "catalogue slot layout");
static_assert(ZTR_OFF_CATALOGUES + ZTR_MAX_CATALOGUES * sizeof(ztr_catalogue_slot) <= ZTR_HEADER_SIZE, "catalogue table");
static_assert((ZTR_MAX_CATALOGUES & (ZTR_MAX_CATALOGUES - 1)) == 0, "open addressing needs a power of two");
static_assert(sizeof(ztr_chunk_header) == 56, "chunk header layout");
static_assert(offsetof(ztr_chunk_header, thread_name) == ZTR_V3_CHUNK_HEADER, "chunk header layout");
static_assert(offsetof(ztr_chunk_header, seq) == 8 && offsetof(ztr_chunk_header, lost) == 12,
              "seq and lost form one aligned 64-bit word, seq in its low half");
static_assert(sizeof(ztr_record_header) == 24, "record header layout");
static_assert(sizeof(ztr_copy_entry) == 16 && sizeof(ztr_copy_section) == 8, "catalogue copy layout");
#endif

#endif
