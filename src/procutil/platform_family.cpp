// Platform family detection: the board subtype, the image type and, in two
// branches, the board vtype, walked through the decision chain of the board
// subtype catalogue. Nothing is cached: every call reads its inputs again.
#include <zorvo/location.h>
#include <zorvo/platform.h>

#include "error_text.h"
#include "image_props.h"
#include "ztrace_procutil.h"

#include <board_subtypes.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zorvo::procutil {
namespace {

using catalogue::Decides;
using catalogue::Match;
using catalogue::SubtypeRule;

// Board subtype and vtype texts: at most 15 characters.
constexpr size_t kBoardTextSize = 16;

bool equals(const char *a, const char *b) noexcept
{
    return strcmp(a, b) == 0;
}

bool begins_with(const char *s, const char *prefix) noexcept
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

bool matches(const SubtypeRule &rule, const char *subtype) noexcept
{
    switch (rule.match) {
    case Match::exact:
        return equals(subtype, rule.name());
    case Match::prefix:
        return begins_with(subtype, rule.name());
    case Match::exact_or_empty:
        return *subtype == '\0' || equals(subtype, rule.name());
    }
    return false;
}

// 38 on a dessa image, else 11; the image type is read again for it.
int dessa_check() noexcept
{
    return is_platform_dessa() ? ZORVO_FAMILY_DESSA : ZORVO_FAMILY_BRANNOC;
}

// The board vtype, or the error code of its read. ENOENT counts as success with
// an empty vtype: the buffer is cleared first, so it is never compared unwritten.
int read_vtype(char (&vtype)[kBoardTextSize]) noexcept
{
    memset(vtype, 0, sizeof vtype);
    int err = zorvo_board_vtype_str(vtype, sizeof vtype);
    vtype[kBoardTextSize - 1] = '\0';
    return err == ENOENT ? 0 : err;
}

// The family that the board vtype names for the vtype subtype; 0 for any other.
int vtype_family(const char *vtype) noexcept
{
    static constexpr struct {
        const char *vtype;
        int family;
    } kFamilies[] = {
        {"BRANNOC", ZORVO_FAMILY_BRANNOC}, {"DOVERIN", ZORVO_FAMILY_DOVERIN}, {"CORVEL", ZORVO_FAMILY_CORVEL},
        {"PALISK", ZORVO_FAMILY_PALISK},   {"ASTREL", ZORVO_FAMILY_ASTREL},   {"TEMBRA", ZORVO_FAMILY_TEMBRA},
    };
    for (const auto &f : kFamilies) {
        if (equals(vtype, f.vtype))
            return f.family;
    }
    return ZORVO_FAMILY_TAVEL;
}

constexpr int kGoOn = -1;

// What a rule whose name matched decides: a family, or kGoOn to walk further.
int decide(const SubtypeRule &rule, const char *image_type) noexcept
{
    char vtype[kBoardTextSize];
    switch (rule.decides) {
    case Decides::family:
        return rule.family;
    case Decides::image_kestrane:
        return equals(image_type, "kestrane") ? ZORVO_FAMILY_TAVEL : kGoOn;
    case Decides::image_qbrannoc:
        return equals(image_type, "qbrannoc") ? dessa_check() : kGoOn;
    case Decides::dessa_first:
        return begins_with(image_type, "qtembra") ? ZORVO_FAMILY_TEMBRA : dessa_check();
    case Decides::dessa:
        return dessa_check();
    case Decides::conditional:
        return equals(image_type, "pbrannoc") || equals(image_type, "pdessa") ? dessa_check() : kGoOn;
    case Decides::halden:
        if (int err = read_vtype(vtype); err != 0) {
            zt_procutil_HALDEN_VTYPE_FAILED(ErrorText(err).text);
            return ZORVO_FAMILY_UNKNOWN;
        }
        return equals(vtype, "HALDEN") ? ZORVO_FAMILY_HALDEN : ZORVO_FAMILY_LUSK;
    case Decides::vtype:
        if (int err = read_vtype(vtype); err != 0) {
            zt_procutil_VTYPE_FAILED(ErrorText(err).text);
            return ZORVO_FAMILY_UNKNOWN;
        }
        return vtype_family(vtype);
    }
    return kGoOn;
}

} // namespace
} // namespace zorvo::procutil

using namespace zorvo::procutil;
using zorvo::ErrorText;

extern "C" int get_platform_family(void) noexcept
{
    // With ENOENT nothing is written and the chain goes on with an empty text.
    char subtype[kBoardTextSize] = {};
    if (int err = zorvo_board_subtype_str(subtype, sizeof subtype); err != 0 && err != ENOENT) {
        zt_procutil_SUBTYPE_FAILED(ErrorText(err).text);
        return ZORVO_FAMILY_UNKNOWN;
    }
    subtype[kBoardTextSize - 1] = '\0';

    char image_type[kImageTextSize] = {};
    if (int err = read_image_property("type", image_type); err != 0 && err != ENOENT) {
        zt_procutil_IMAGE_TYPE_FAILED(ErrorText(err).text);
        return ZORVO_FAMILY_UNKNOWN;
    }

    for (const SubtypeRule &rule : zorvo::catalogue::kSubtypeChain) {
        if (!matches(rule, subtype))
            continue;
        if (int family = decide(rule, image_type); family != kGoOn)
            return family;
    }
    zt_procutil_UNKNOWN_SUBTYPE(subtype);
    return ZORVO_FAMILY_UNKNOWN;
}

extern "C" int is_platform_dessa(void) noexcept
{
    // Here ENOENT is a failure too: no image type is no dessa image.
    char image_type[kImageTextSize] = {};
    if (int err = read_image_property("type", image_type); err != 0) {
        zt_procutil_DESSA_IMAGE_TYPE_FAILED(ErrorText(err).text);
        return 0;
    }
    return equals(image_type, "qdessa") || equals(image_type, "pdessa");
}

extern "C" int is_platform_arben(void) noexcept
{
    return get_platform_family() == ZORVO_FAMILY_ARBEN;
}

extern "C" int is_platform_sorvik(void) noexcept
{
    return get_platform_family() == ZORVO_FAMILY_TIVERON;
}

extern "C" int env_is_platform_ivrel(void) noexcept
{
    return getenv("PLATFORM_IVREL") != nullptr;
}
