/* buildinfo: the build-information service (host service, libzbuildinfo).
 *
 * Every executable and shared library of the system carries a build stamp in
 * its ELF section ".zorvo.buildinfo" (BUILDINFO_SECTION): a sequence of
 * records, each a 32-bit data length in bytes, a 32-bit record type and the
 * data, padded with zero bytes to a multiple of 4; little-endian.
 *
 *   type 1  the build text, NUL-terminated: the lines "zorvo",
 *           "pkg_uid: <source revision, 40 characters>", "built by: <user>",
 *           "on host: <host>", "pid: <pid of the build step>",
 *           "at: <date and time>" and "comment: <text>", each ended by "\n"
 *   type 3  the file's process tag name, NUL-terminated ("ZPROC_UNKNOWN" for
 *           a library, the tag name of its process for an executable)
 *
 * The build stamps its files with zorvo_stamp() of the CMake package; the
 * docs/reference.md shows how to stamp a file after linking.
 *
 * A file that is not an ELF file (32- or 64-bit, little-endian), whose headers
 * or stamp section lie outside the file, or whose records overrun the section
 * counts as carrying no stamp. The service reads the file afresh on every call
 * and keeps nothing; all calls are thread-safe. None is async-signal-safe:
 * they allocate (the ELF reader and the version text).
 */
#ifndef ZORVO_BUILDINFO_H
#define ZORVO_BUILDINFO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#define BUILDINFO_NOEXCEPT noexcept
#else
#define BUILDINFO_NOEXCEPT
#endif

#define BUILDINFO_API __attribute__((visibility("default")))

#define BUILDINFO_SECTION ".zorvo.buildinfo"

enum {
    BUILDINFO_RECORD_TEXT = 1,    /* the build text */
    BUILDINFO_RECORD_PROCTAG = 3, /* the process tag name */
};

/* The process tag name stamped into the file at `path`, into `dst`.
 * Returns 1 with the name NUL-terminated in `dst`; 0 when the file cannot be
 * read, carries no stamp or no tag name (also an empty one), or the name does
 * not fit `size` - 1 characters, and then `dst` is not written. A null `path`
 * or `dst`, or a size of 0, gives 0. */
BUILDINFO_API int buildinfo_proctag_string(const char *path, char *dst, size_t size) BUILDINFO_NOEXCEPT;

/* The version text of the running program, newly allocated: a first line
 * with the program's name (the last part of `argv0`; "unknown" for a null or
 * empty one) and, when its executable carries one, " (<process tag name>)",
 * then the lines of the executable's build text without the last line end; or
 * "<name>: no build information" when the executable carries no build text.
 * Null only when memory runs out. Release it with buildinfo_version_free(). */
BUILDINFO_API char *buildinfo_version_string(const char *argv0) BUILDINFO_NOEXCEPT;

/* Releases a text of buildinfo_version_string(); null is allowed. */
BUILDINFO_API void buildinfo_version_free(char *text) BUILDINFO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
