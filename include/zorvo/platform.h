/* Platform identification: the platform family of the running board, the
 * image's variant and subtype, and the processor architecture.
 *
 * The family is read from the board subtype and vtype (location services) and
 * the image type (hardware property store, property "type" of node etc/image)
 * on every call of get_platform_family(); it is meant to be asked rarely. The
 * image variant and subtype are read once successfully and then kept for the
 * life of the process; a failed read is tried again on the next call. Every
 * call may be made from any thread; none is meant for signal handlers (they
 * read the environment, the chassis services and uname()). Failures are not
 * returned as error codes: the family is 39, a text null or "unknown", and the
 * reason of a failed family is a level-3 message in the trace.
 */
#ifndef ZORVO_PLATFORM_H
#define ZORVO_PLATFORM_H

#include <zorvo/api.h>

#include <stdint.h>

ZORVO_BEGIN_DECLS

/* Platform families. 22 and 30 are never produced. */
enum {
    ZORVO_FAMILY_TAVEL = 0,
    ZORVO_FAMILY_QUILLA = 1,
    ZORVO_FAMILY_OSTREL = 2,
    ZORVO_FAMILY_MARLET = 3,
    ZORVO_FAMILY_FENNIC = 4,
    ZORVO_FAMILY_DOVERIN = 5,
    ZORVO_FAMILY_LUSK = 6,
    ZORVO_FAMILY_ARBEN = 7,
    ZORVO_FAMILY_CORVEL = 8,
    ZORVO_FAMILY_PALISK = 9,
    ZORVO_FAMILY_TIVERON = 10,
    ZORVO_FAMILY_BRANNOC = 11,
    ZORVO_FAMILY_YSELLE = 12,
    ZORVO_FAMILY_DRUMMEL = 13,
    ZORVO_FAMILY_KASPEN = 14,
    ZORVO_FAMILY_OLVAR = 15,
    ZORVO_FAMILY_VENHOLT = 16,
    ZORVO_FAMILY_TESSEL1 = 17,
    ZORVO_FAMILY_TESSEL2 = 18,
    ZORVO_FAMILY_HALDEN = 19,
    ZORVO_FAMILY_PIMBREL = 20,
    ZORVO_FAMILY_QUENNET = 21,
    ZORVO_FAMILY_ASTREL = 23,
    ZORVO_FAMILY_LUMBERG = 24,
    ZORVO_FAMILY_IVREL = 25,
    ZORVO_FAMILY_DROSSEN = 26,
    ZORVO_FAMILY_MELK = 27,
    ZORVO_FAMILY_ORVINNE = 28,
    ZORVO_FAMILY_VASTREL = 29,
    ZORVO_FAMILY_GORRIN = 31,
    ZORVO_FAMILY_TEMBRA = 32,
    ZORVO_FAMILY_HOLLIN_ADV = 33,
    ZORVO_FAMILY_HOLLIN_LITE = 34,
    ZORVO_FAMILY_NIMBREL = 35,
    ZORVO_FAMILY_KOLBECK = 36,
    ZORVO_FAMILY_ARVELLO = 37,
    ZORVO_FAMILY_DESSA = 38,
    ZORVO_FAMILY_UNKNOWN = 39, /* the family cannot be determined */
};

/* The running platform's family, 0 to 39; 39 when it cannot be determined
 * (reported through the trace, module "procutil"). */
ZORVO_API int get_platform_family(void) ZORVO_NOEXCEPT;

/* The image's variant and subtype (properties "variant" and "subtype" of
 * etc/image), kept once read; null while they cannot be read. */
ZORVO_API const char *get_image_variant(void) ZORVO_NOEXCEPT;
ZORVO_API const char *get_image_subtype(void) ZORVO_NOEXCEPT;

/* 1 when the image variant is exactly "orrin", else 0. */
ZORVO_API int is_platform_orrin(void) ZORVO_NOEXCEPT;
/* 1 when the image type is exactly "qdessa" or "pdessa", else 0; reads it
 * afresh. */
ZORVO_API int is_platform_dessa(void) ZORVO_NOEXCEPT;
/* 1 when get_platform_family() is 7 (arben), else 0. */
ZORVO_API int is_platform_arben(void) ZORVO_NOEXCEPT;
/* 1 when get_platform_family() is 10 (tiveron), else 0. */
ZORVO_API int is_platform_sorvik(void) ZORVO_NOEXCEPT;
/* 1 when the environment variable PLATFORM_IVREL is set, to any value. */
ZORVO_API int env_is_platform_ivrel(void) ZORVO_NOEXCEPT;

/* Architecture numbers: 0 none (unrecognised, named "unknown"), 1 "ppc",
 * 2 "ppc64", 3 "i386", 4 "i686", 5 "x86_64", 6 "mips32", 7 "mips64",
 * 8 "aarch64_be", 9 "aarch64". 32-bit ARM machines have none. */

/* The number of a machine name, compared ignoring case; 0 for null or unknown. */
ZORVO_API int32_t get_system_archtype_for_archname(const char *name) ZORVO_NOEXCEPT;
/* The name of a number; "unknown" outside 1 to 9. */
ZORVO_API const char *get_system_archname_for_archtype(int32_t archtype) ZORVO_NOEXCEPT;
/* The running machine's number (uname), kept once known; an unrecognised
 * machine is looked up again on every call. */
ZORVO_API int32_t get_system_archtype(void) ZORVO_NOEXCEPT;
/* The running machine's name; "unknown" when its number is 0. */
ZORVO_API const char *get_system_archname(void) ZORVO_NOEXCEPT;

ZORVO_END_DECLS

#endif
