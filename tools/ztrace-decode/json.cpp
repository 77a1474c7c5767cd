/*
 * Turns arbitrary recorded bytes into well-formed output, either a JSON string or text for a
 * single line. Both writers walk the input by index and ask utf8_length how far the valid sequence
 * at a byte reaches. A result of 0 makes them replace or escape that one byte and go on with the
 * next, so damaged input still moves the loop forward.
 */
#include "json.h"

#include <cstdint>
#include <cstring>

namespace ztrace::decode {
namespace {

const char kHex[] = "0123456789abcdef";

} // namespace

// The caller keeps i below s.size(), as the first byte is read without a check.
size_t utf8_length(std::string_view s, size_t i)
{
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    size_t n;
    uint8_t lo = 0x80, hi = 0xbf; // bounds of the second byte
    if (c < 0x80)
        return 1;
    // 0xc0 and 0xc1 could start nothing but overlong forms, so they end at 0 like a stray
    // continuation byte.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0)
            lo = 0xa0;
        else if (c == 0xed)
            hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0)
            lo = 0x90;
        else if (c == 0xf4)
            hi = 0x8f;
    } else {
        return 0;
    }
    // The length test comes first, so a sequence cut off by the end of s is not read past it.
    if (s.size() - i < n || b(i + 1) < lo || b(i + 1) > hi)
        return 0;
    for (size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xbf)
            return 0;
    return n;
}

void append_json_string(std::string *out, std::string_view s)
{
    *out += '"';
    for (size_t i = 0; i < s.size();) {
        uint8_t c = static_cast<uint8_t>(s[i]);
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += static_cast<char>(c);
        } else if (c == '\n') {
            *out += "\\n";
        } else if (c == '\t') {
            *out += "\\t";
        } else if (c == '\r') {
            *out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            *out += "\\u00";
            *out += kHex[c >> 4];
            *out += kHex[c & 15];
        } else {
            size_t n = utf8_length(s, i);
            if (n == 0) {
                *out += "\\ufffd";
                // One byte is skipped, not the whole broken sequence: e2 82 41 gives U+FFFD twice,
                // then 'A'.
                ++i;
                continue;
            }
            out->append(s.substr(i, n));
            i += n;
            continue;
        }
        ++i;
    }
    *out += '"';
}

char *write_text_safe(char *p, std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        // Printable ASCII, most of every text, goes in runs.
        size_t run = i;
        // The unsigned subtraction tests for 0x20 to 0x7e in one comparison: 0x7f gives 0x5f and
        // fails, 0x0a wraps to a huge value and fails.
        while (run < s.size() && static_cast<uint8_t>(s[run]) - 0x20u < 0x5fu)
            ++run;
        if (run > i) {
            std::memcpy(p, s.data() + i, run - i);
            p += run - i;
            i = run;
            continue;
        }
        uint8_t c = static_cast<uint8_t>(s[i]);
        // utf8_length gives 1 for control bytes, so they are ruled out before it is asked.
        size_t n = c >= 0x20 && c != 0x7f ? utf8_length(s, i) : 0;
        // C1 controls (U+0080-U+009F) are terminal commands as well.
        if (n == 2 && c == 0xc2 && static_cast<uint8_t>(s[i + 1]) < 0xa0)
            n = 0;
        if (n > 0) {
            std::memcpy(p, s.data() + i, n);
            p += n;
            i += n;
            continue;
        }
        *p++ = '\\';
        if (c == '\n') {
            *p++ = 'n';
        } else if (c == '\t') {
            *p++ = 't';
        } else {
            *p++ = 'x';
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 15];
        }
        ++i;
    }
    return p;
}

void append_text_safe(std::string *out, std::string_view s)
{
    size_t at = out->size();
    // Sized for the worst case, \xNN for each byte, then cut back to what was written.
    out->resize(at + 4 * s.size());
    out->resize(static_cast<size_t>(write_text_safe(out->data() + at, s) - out->data()));
}

} // namespace ztrace::decode
