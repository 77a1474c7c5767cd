// Board subtype names of the catalogue, for tests that make boards of a kind.
#ifndef ZORVO_TESTS_SUPPORT_SUBTYPE_NAMES_H
#define ZORVO_TESTS_SUPPORT_SUBTYPE_NAMES_H

#include <board_subtypes.h>

#include "chassis_dir.h"

#include <string>

namespace ztest {

// The first name in chain order whose rule decides this way (and, for
// Decides::family, decides `family`); "" when there is none.
inline std::string first_subtype(zorvo::catalogue::Decides decides, int family = -1)
{
    for (const auto &rule : zorvo::catalogue::kSubtypeChain) {
        if (rule.decides == decides && (family < 0 || rule.family == family))
            return rule.name();
    }
    return {};
}

// Makes `chassis` a board of `family`: a subtype that names it, or one whose
// image type or vtype does.
inline void board_of_family(ChassisDir &chassis, int family)
{
    using zorvo::catalogue::Decides;
    const struct {
        int family;
        Decides role;
        const char *image_type;
        const char *vtype;
    } by_role[] = {
        {5, Decides::vtype, "", "DOVERIN"}, {8, Decides::vtype, "", "CORVEL"},
        {9, Decides::vtype, "", "PALISK"},  {11, Decides::vtype, "", "BRANNOC"},
        {19, Decides::halden, "", "HALDEN"}, {23, Decides::vtype, "", "ASTREL"},
        {32, Decides::dessa_first, "qtembra", ""}, {38, Decides::dessa, "pdessa", ""},
    };
    for (const auto &r : by_role) {
        if (r.family == family) {
            chassis.board(first_subtype(r.role), r.image_type, r.vtype);
            return;
        }
    }
    chassis.board(first_subtype(Decides::family, family));
}

} // namespace ztest

#endif
