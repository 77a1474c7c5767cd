/* chassis_attrs: the chassis attribute store (host service, libzchassis).
 *
 * Attributes of the local chassis, by key, read from the simulated chassis
 * (ZORVO_CHASSIS_DIR, file attrs/<KEY>, see docs/reference.md) afresh on every call. Keys
 * are upper-case letters, digits and '_'; any other key reads as not set. All
 * calls are thread-safe and allocate nothing; they read the environment and
 * files, so keep them out of signal handlers.
 */
#ifndef ZORVO_CHASSIS_ATTRS_H
#define ZORVO_CHASSIS_ATTRS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define VESK_NOEXCEPT noexcept
#else
#define VESK_NOEXCEPT
#endif

#define VESK_API __attribute__((visibility("default")))

/* A boolean attribute: 1 when its text is "1", "true" or "yes", 0 otherwise,
 * also when it is not set or cannot be read. `flags` must be 0. */
VESK_API int vesk_get_boolean_local_chassis(const char *key, uint32_t flags) VESK_NOEXCEPT;

/* A text attribute into `dst`, whose size *size gives on entry. With *failed
 * left as the caller set it: returns `dst` holding the text (cut to *size - 1
 * characters) and sets *size to the length of that text. When the attribute is
 * not set or cannot be read, or `dst` or `size` is null or *size is 0: sets
 * *failed to 1 (when `failed` is not null) and returns null, `dst` untouched. */
VESK_API char *vesk_get_string_local_chassis(const char *key, char *dst, uint32_t *size,
                                             uint8_t *failed) VESK_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
