/* hwprop: the hardware property store (host service, libzchassis).
 *
 * Properties are texts kept under nodes, for example property "type" of node
 * "etc/image". A reader opens a handle, reads and closes it again:
 *
 *     hwprop_handle_t h;
 *     if (hwprop_initialize(0, &h) == 0) {
 *         int err = hwprop_get_string(h, "etc/image", "type", buf, sizeof buf);
 *         hwprop_terminate(h);
 *     }
 *
 * The store reads the simulated chassis (ZORVO_CHASSIS_DIR, see docs/reference.md) afresh
 * on every call: file hwprop/<node>/<property>. Errors are positive errno
 * codes: ENOENT for a property that is not recorded, EINVAL for a node or
 * property name that is empty, absolute or has an empty, "." or ".." part, EBADF
 * for a handle that is not open, EMFILE when too many handles are open, EIO for
 * a file that cannot be read, or the code of a fault file. All calls are
 * thread-safe and allocate nothing; they read the environment and files, so
 * keep them out of signal handlers. A handle may be used from any thread.
 */
#ifndef ZORVO_HWPROP_H
#define ZORVO_HWPROP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define HWPROP_NOEXCEPT noexcept
#else
#define HWPROP_NOEXCEPT
#endif

#define HWPROP_API __attribute__((visibility("default")))

typedef uint32_t hwprop_handle_t;

/* Opens a handle; `flags` must be 0. Returns 0 and fills *handle, or an error
 * code and leaves *handle alone. A closed handle never becomes valid again:
 * each of the 64 slots of the table gives 2^26 handles and is then retired, so
 * EMFILE also follows 2^32 opens of a process. */
HWPROP_API int hwprop_initialize(uint32_t flags, hwprop_handle_t *handle) HWPROP_NOEXCEPT;

/* Reads `property` of `node` into `dst`: 0 and a NUL-terminated text, cut to
 * size - 1 characters when longer; otherwise an error code and `dst` untouched. */
HWPROP_API int hwprop_get_string(hwprop_handle_t handle, const char *node, const char *property, char *dst,
                                 size_t size) HWPROP_NOEXCEPT;

/* Closes a handle of hwprop_initialize; a handle that is not open is ignored. */
HWPROP_API void hwprop_terminate(hwprop_handle_t handle) HWPROP_NOEXCEPT;

/* Number of handles open in the process, for tests of callers' discipline. */
HWPROP_API unsigned hwprop_open_handles(void) HWPROP_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
