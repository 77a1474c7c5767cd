/* location: location services (host service, libzchassis).
 *
 * The running board's descriptions (board subtype and vtype), its chassis
 * location, and the texts that name locations, slots, bays and FRU kinds.
 * Everything is read from the simulated chassis (ZORVO_CHASSIS_DIR, see
 * docs/reference.md) afresh on every call. Errors are positive errno codes; all calls are
 * thread-safe and allocate nothing. The reading calls read the environment and
 * files: keep them out of signal handlers. The text conversions
 * (zorvo_location_to_str, zorvo_slot_to_string, zorvo_bay_to_string,
 * zorvo_fru_to_shortstring) only format their arguments.
 */
#ifndef ZORVO_LOCATION_H
#define ZORVO_LOCATION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define LOCATION_NOEXCEPT noexcept
#else
#define LOCATION_NOEXCEPT
#endif

#define LOCATION_API __attribute__((visibility("default")))

/* A chassis location. A slot or bay of ZORVO_LOCATION_NONE (0xFFFF) means none. */
struct zorvo_location {
    int32_t fru;  /* FRU kind, ZORVO_FRU_* */
    int16_t slot;
    int16_t bay;
};
#define ZORVO_LOCATION_NONE (-1)

/* FRU kinds and their short texts. */
enum {
    ZORVO_FRU_CHASSIS = 0, /* "sys" */
    ZORVO_FRU_LC = 1,      /* "lc": line card */
    ZORVO_FRU_CC = 2,      /* "cc": control card */
    ZORVO_FRU_FAN = 3,     /* "fan": fan tray */
    ZORVO_FRU_PSU = 4,     /* "psu": power supply */
    ZORVO_FRU_FC = 5,      /* "fc": fabric card */
};

/* The board subtype (board/subtype) and vtype (board/vtype) into `dst`:
 * 0 and the text, cut to size - 1 characters; ENOENT when none is recorded,
 * with `dst` not written; another code on failure. */
LOCATION_API int zorvo_board_subtype_str(char *dst, size_t size) LOCATION_NOEXCEPT;
LOCATION_API int zorvo_board_vtype_str(char *dst, size_t size) LOCATION_NOEXCEPT;

/* The running board's location (file location: "FRU SLOT BAY"); `flags` must
 * be 0. Returns 0 and fills *loc, or an error code and leaves *loc alone
 * (EINVAL for a file that does not hold a location). */
LOCATION_API int zorvo_resolve_local(uint32_t flags, struct zorvo_location *loc) LOCATION_NOEXCEPT;

/* The location's text: the FRU kind's short text, the slot's number when there
 * is a slot, and "." with the bay's number when there is a bay ("cc1.0",
 * "fan2", "sys.3"); at most 14 characters. Returns 0; EINVAL for an unknown FRU
 * kind or a negative slot or bay other than none (`dst` then holds ""), ERANGE
 * when `dst` is too small (it then holds the text cut and terminated, unless
 * size is 0). */
LOCATION_API int zorvo_location_to_str(const struct zorvo_location *loc, char *dst, size_t size) LOCATION_NOEXCEPT;

/* "slot<N>" and "bay<N>" into `dst`. On a negative number (none included) or a
 * destination too small, *err is set (EINVAL, ERANGE; when `err` is not null),
 * `dst` is not written and null returned; otherwise *err is left alone and
 * `dst` returned. */
LOCATION_API char *zorvo_slot_to_string(char *dst, size_t size, int32_t slot, int *err) LOCATION_NOEXCEPT;
LOCATION_API char *zorvo_bay_to_string(char *dst, size_t size, int32_t bay, int *err) LOCATION_NOEXCEPT;

/* The constant short text of a FRU kind; an unknown kind sets *err to EINVAL
 * and gives null. */
LOCATION_API const char *zorvo_fru_to_shortstring(int32_t fru, int *err) LOCATION_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
