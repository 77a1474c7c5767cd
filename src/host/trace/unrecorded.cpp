// Level-0 messages that the trace could not take, on standard error.
#include "unrecorded.h"

#include <zorvo/ztrace_emit.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace ztr {

UnrecordedLine::UnrecordedLine(const void *catalogue, uint16_t index) noexcept
{
    put("%ZTRACE-UNRECORDED: catalogue ");
    // A catalogue's digest follows its version and number in its section.
    if (catalogue) {
        const auto *number = static_cast<const unsigned char *>(catalogue) - 2;
        put_number(static_cast<uint64_t>(number[0] | number[1] << 8), 10);
    } else {
        put("?");
    }
    put(" message ");
    put_number(index, 10);
}

void UnrecordedLine::put(const char *s, size_t n) noexcept
{
    size_t room = kMax - 1 - len_; // the newline always fits
    if (n > room)
        n = room;
    memcpy(buf_ + len_, s, n);
    len_ += n;
}

void UnrecordedLine::put(const char *s) noexcept
{
    put(s, strlen(s));
}

void UnrecordedLine::put_number(uint64_t v, unsigned base) noexcept
{
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v);
    char out[22];
    size_t k = 0;
    if (base == 16) {
        out[k++] = '0';
        out[k++] = 'x';
    }
    while (n)
        out[k++] = digits[--n];
    put(out, k);
}

void UnrecordedLine::separate() noexcept
{
    put(first_ ? ": " : ", ");
    first_ = false;
}

// Without the text the process cannot know a value's sign or kind: a value
// that reads the same either way is shown in decimal, others in hexadecimal.
void UnrecordedLine::value(uint32_t v) noexcept
{
    separate();
    put_number(v, v <= INT32_MAX ? 10 : 16);
}

void UnrecordedLine::value(uint64_t v) noexcept
{
    separate();
    put_number(v, v <= INT64_MAX ? 10 : 16);
}

void UnrecordedLine::value(const char *s, uint32_t n) noexcept
{
    separate();
    if (n == ZTRACE_TEXT_NULL) {
        put("(null)");
        return;
    }
    // Quoted, and kept on one line: control bytes, quotes and backslashes
    // escaped.
    put("\"");
    for (uint32_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            char esc[2] = {'\\', static_cast<char>(c)};
            put(esc, 2);
        } else if (c < 0x20 || c == 0x7f) {
            char esc[4] = {'\\', 'x', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
            put(esc, 4);
        } else {
            put(s + i, 1);
        }
    }
    put("\"");
}

void UnrecordedLine::values_unknown() noexcept
{
    put(" (values not shown)");
}

void UnrecordedLine::write() noexcept
{
    int saved_errno = errno;
    buf_[len_++] = '\n';
    const char *p = buf_;
    size_t n = len_;
    while (n > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        p += w;
        n -= static_cast<size_t>(w);
    }
    errno = saved_errno;
}

} // namespace ztr
