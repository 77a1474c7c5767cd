// Reading one property of etc/image: open a handle, read, close it again.
#include "image_props.h"

#include <zorvo/hwprop.h>

#include <cstdio>

namespace zorvo::procutil {

int read_image_property(const char *property, char (&dst)[kImageTextSize]) noexcept
{
    hwprop_handle_t handle;
    if (int err = hwprop_initialize(0, &handle); err != 0)
        return err;
    char node[kImageTextSize];
    snprintf(node, sizeof node, "%s/%s", "etc", "image");
    int err = hwprop_get_string(handle, node, property, dst, sizeof dst);
    hwprop_terminate(handle);
    return err;
}

} // namespace zorvo::procutil
