// Board subtype names of the catalogue, for tests that make boards of a kind.
#ifndef ZORVO_TESTS_SUPPORT_SUBTYPE_NAMES_H
#define ZORVO_TESTS_SUPPORT_SUBTYPE_NAMES_H

#include <board_subtypes.h>

#include <string>

namespace ztest {

// The first name in chain order whose rule decides this way (and, for
// Decides::family, decides `family`); "" when there is none.
inline std::string first_subtype(zorvo::catalogue::Decides decides, int family = -1)
{
    for (const auto &rule : zorvo::catalogue::kSubtypeChain) {
        if (rule.decides == decides && (family < 0 || rule.family == family))
            return rule.name;
    }
    return {};
}

} // namespace ztest

#endif
