// The board used when ZORVO_CHASSIS_DIR is not set: a tavel control card with
// its image properties and a location, no vtype and no chassis attributes.
#include "board_dir.h"

#include <cstring>

namespace zchassis {

namespace {

struct Item {
    const char *item;
    const char *value;
};

constexpr Item kDefaultBoard[] = {
    {"board/subtype", "TVL-7100"}, // platform family 0, tavel
    {"hwprop/etc/image/type", "kestrane"},
    {"hwprop/etc/image/variant", "standard"},
    {"hwprop/etc/image/subtype", "full"},
    {"location", "2 1 0"}, // control card (cc), slot 1, bay 0
};

} // namespace

const char *default_item(const char *item) noexcept
{
    for (const Item &i : kDefaultBoard)
        if (strcmp(i.item, item) == 0)
            return i.value;
    return nullptr;
}

} // namespace zchassis
