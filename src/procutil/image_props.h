// Properties of the image node etc/image in the hardware property store.
#ifndef ZORVO_SRC_PROCUTIL_IMAGE_PROPS_H
#define ZORVO_SRC_PROCUTIL_IMAGE_PROPS_H

#include <cstddef>

namespace zorvo::procutil {

// Every image property is read into a destination of this size.
inline constexpr size_t kImageTextSize = 64;

// Reads `property` of etc/image into `dst` with a handle of its own: the
// store's error code, 0 on success (dst then holds a terminated text).
int read_image_property(const char *property, char (&dst)[kImageTextSize]) noexcept;

} // namespace zorvo::procutil

#endif
