// JSON text for the decoder's --json lines.
#ifndef ZORVO_TOOLS_ZTRACE_DECODE_JSON_H
#define ZORVO_TOOLS_ZTRACE_DECODE_JSON_H

#include <string>
#include <string_view>

namespace ztrace::decode {

// Length of the valid UTF-8 sequence at s[i], or 0: no overlong forms, no
// surrogates, nothing beyond U+10FFFF.
size_t utf8_length(std::string_view s, size_t i);

// Appends `s` as a quoted JSON string. Recorded texts are arbitrary bytes:
// control bytes become \u00XX (or their short escapes) and bytes that are not
// valid UTF-8 become U+FFFD, so the output is always valid JSON and UTF-8.
void append_json_string(std::string *out, std::string_view s);

// Appends `s` for a text line: valid UTF-8 is kept, control bytes and bytes
// that are not UTF-8 become \n, \t, \xNN, so a message stays on its line and
// cannot drive the terminal.
void append_text_safe(std::string *out, std::string_view s);
// The same at `p`, which has room for 4 bytes per byte of `s`; returns the end.
char *write_text_safe(char *p, std::string_view s);

} // namespace ztrace::decode

#endif
