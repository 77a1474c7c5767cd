// The text of an error code, for trace messages.
#ifndef ZORVO_SRC_UTIL_ERROR_TEXT_H
#define ZORVO_SRC_UTIL_ERROR_TEXT_H

#include <cstring>

namespace zorvo {

// strerror()'s text, made in a buffer of the caller's: thread-safe unlike
// strerror() itself.
struct ErrorText {
    explicit ErrorText(int code) noexcept : text(strerror_r(code, buf, sizeof buf)) {}
    char buf[128];
    const char *text;
};

} // namespace zorvo

#endif
