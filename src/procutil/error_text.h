// The text of an error code, for messages: thread-safe, unlike strerror().
#ifndef ZORVO_SRC_PROCUTIL_ERROR_TEXT_H
#define ZORVO_SRC_PROCUTIL_ERROR_TEXT_H

#include <cstring>

namespace zorvo::procutil {

struct ErrorText {
    explicit ErrorText(int code) noexcept : text(strerror_r(code, buf, sizeof buf)) {}
    char buf[128];
    const char *text;
};

} // namespace zorvo::procutil

#endif
