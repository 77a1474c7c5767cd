// Tokens, quotes, fields and whitespace in NUL-terminated byte strings. Only
// token_copy allocates; broken preconditions end the process through zassert.
#include <zorvo/talloc.h>
#include <zorvo/trace.h>
#include <zorvo/util.h>

#include "ztrace_token.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace {

// Scans byte strings and answers with offsets or pointers into the caller's text, or fills a
// buffer that the caller supplies. The token copier builds on the bounds finder and adds a heap
// copy; the other functions work alone and share just the small character tests and the failure
// helper. No position is kept between calls, so a caller walks a text by passing on from the
// returned offset.
constexpr const char kSource[] = "infra/zorvo/src/strmisc";

[[noreturn]] void fail(const char *expr, uint32_t line) noexcept
{
    zassert(expr, kSource, line);
}

// isspace() of the POSIX locale, whatever locale the process has set.
constexpr bool is_ws(char c) noexcept
{
    // The range runs from 9 to 13. The terminator is not in it, so the loops that skip whitespace
    // stop at the end of the text by themselves.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr bool is_quote(char c) noexcept
{
    return c == '\'' || c == '"';
}

// The trace records characters as unsigned 32-bit values.
constexpr int byte_arg(char c) noexcept
{
    // Going through unsigned char keeps bytes above 127 positive where char is signed: 0xE9 is
    // recorded as 233, not -23.
    return static_cast<unsigned char>(c);
}

} // namespace

// Gives the half-open range [start, end) of the first token, quotes included: for `  "a b" c` it
// is 2 and 7. Both stay -1 when the result is -1.
extern "C" int32_t token_find_bounds(const char *str, int32_t *start, int32_t *end) noexcept
{
    if (!str)
        fail("str", 92);
    *start = -1;
    *end = -1;

    int32_t i = 0;
    for (; is_ws(str[i]); ++i)
        zt_token_SKIP_WHITESPACE(i, byte_arg(str[i]));
    // Also the empty text: nothing but the terminator.
    if (str[i] == '\0') {
        zt_token_ALL_WHITESPACE();
        return -1;
    }

    zt_token_TEXT(str);
    zt_token_TOKEN_START(i, byte_arg(str[i]));
    const char quote = is_quote(str[i]) ? str[i] : '\0';

    int32_t k = i + 1;
    for (;; ++k) {
        char c = str[k];
        if (c == '\0') {
            if (quote) {
                zt_token_UNMATCHED_QUOTES();
                return -1;
            }
            break;
        }
        if (quote) {
            if (c == quote && str[k - 1] != '\\') {
                ++k; // the closing quote belongs to the token
                break;
            }
        } else if (is_quote(c) || is_ws(c)) {
            // An unquoted token also ends at a quote, so `ab"c"` gives ab first.
            break;
        }
    }

    *start = i;
    *end = k;
    zt_token_BOUNDS(i, k, k - i, str + i);
    return 0;
}

// Returns the offset where the next search can begin, past the whitespace after the token: "ab
// cd" gives the token "ab" and 4. A found token makes this at least 1, so 0 means no token or an
// unmatched quote. The caller owns the copy.
extern "C" int32_t token_copy(const char *buf, char **out_tok, int32_t *out_offset) noexcept
{
    if (!buf || !out_tok || !out_offset)
        fail("buf && out_tok && out_offset", 42);
    *out_tok = nullptr;
    *out_offset = 0;

    int32_t start, end;
    if (token_find_bounds(buf, &start, &end) == -1)
        return 0;
    zt_token_COPY_BOUNDS(start, end, end - start, buf + start);
    if (!(start >= 0 && end > start))
        fail("start >= 0 && end > start", 56);
    *out_offset = start;

    size_t len = static_cast<size_t>(end - start);
    auto *tok = static_cast<char *>(TRACKED_MALLOC(TRACKED_TYPE_BYTE, TRACKED_OWNER_ZORVO, len + 1));
    if (!tok)
        fail("(tok = malloc(1 + end - start))", 60);
    memcpy(tok, buf + start, len);
    tok[len] = '\0';

    if (is_ws(buf[end])) {
        zt_token_COPY_WHITESPACE_FOLLOWS();
        while (is_ws(buf[end]))
            ++end;
        zt_token_COPY_CONSUMED(end);
    }

    *out_tok = tok;
    zt_token_COPY_EXTRACTED(tok, buf);
    zt_token_COPY_TOTAL(start, end);
    return end;
}

// Finds the whitespace-delimited word at or just before the cursor; quotes have no meaning here.
// The cursor must lie within the text, its terminator included. In "ab cd" a cursor of 2 gives
// start 0 and length 2.
extern "C" int32_t string_get_cursor_token(const char *str, int32_t len, int32_t cursor, int32_t *tok_start,
                                           int32_t *tok_len) noexcept
{
    if (!str)
        fail("str", 172);
    *tok_start = -1;
    *tok_len = -1;
    if (len < 1)
        return -1;

    int32_t p = cursor;
    // On whitespace or the terminator the cursor stands after a token, or
    // between two.
    if (str[p] == '\0' || is_ws(str[p])) {
        if (p < 1)
            return -1;
        --p;
    }
    // Still whitespace after one step back: the cursor touches no word.
    if (is_ws(str[p]))
        return -1;

    while (p > 0 && !is_ws(str[p - 1]))
        --p;
    int32_t n = 0;
    while (str[p + n] != '\0' && !is_ws(str[p + n]))
        ++n;
    *tok_start = p;
    *tok_len = n;
    return 0;
}

// Returns the opening quote that is still unclosed at the end, or null. Inside an open quote the
// other kind is plain text.
extern "C" char *string_check_quotes(const char *s) noexcept
{
    if (!s)
        fail("s", 225);
    if (s[0] == '\0')
        return nullptr;

    const char *open = is_quote(s[0]) ? s : nullptr;
    // Starts at the second character so that p[-1] exists; the first was judged above.
    for (const char *p = s + 1; *p; ++p) {
        bool escaped = p[-1] == '\\';
        if (open) {
            if (*p == *open && !escaped)
                open = nullptr;
        } else if (is_quote(*p) && !escaped) {
            open = p;
        }
    }
    return const_cast<char *>(open);
}

extern "C" char *find_token(const char *text, const char *token, const char *delims) noexcept
{
    if (!text || !token || !delims)
        return nullptr;

    size_t token_len = strlen(token);
    for (const char *field = text;;) {
        size_t field_len = strcspn(field, delims);
        // Over the longer of the two: a field matches only the whole token.
        // strncasecmp stops at the first difference, so it never reads past
        // the end of either text.
        if (strncasecmp(field, token, field_len > token_len ? field_len : token_len) == 0)
            return const_cast<char *>(field);
        // Tested before stepping, since the step would pass the terminator.
        if (field[field_len] == '\0')
            return nullptr;
        // Skips a single delimiter, so two in a row enclose an empty field.
        field += field_len + 1;
    }
}

extern "C" char *trimws_back(char *buf) noexcept
{
    if (!buf)
        fail("buf", 374);
    size_t len = strlen(buf);
    if (len == 0)
        return buf;
    size_t last = len - 1;
    // The bound keeps the unsigned index from wrapping; character 0 stays whatever it is.
    while (last > 0 && is_ws(buf[last]))
        --last;
    buf[last + 1] = '\0';
    return buf;
}

extern "C" char *spanws(const char *buf, int32_t index) noexcept
{
    if (!buf)
        fail("buf", 327);
    const char *p = buf + index;
    while (is_ws(*p))
        ++p;
    // Null means that only whitespace was left.
    return *p ? const_cast<char *>(p) : nullptr;
}

extern "C" char *spanws_back(const char *buf, int32_t index) noexcept
{
    if (!buf)
        fail("buf", 352);
    int32_t p = index;
    if (buf[p] == '\0') {
        if (p == 0)
            return nullptr; // the empty text
        --p;
    }
    while (p > 0 && is_ws(buf[p]))
        --p;
    // The walk also stops at 0, so this tells a character found there from whitespace throughout.
    return is_ws(buf[p]) ? nullptr : const_cast<char *>(buf + p);
}

// Returns the copy's length. With squeeze, "  a \t b  " becomes "a b" and gives 3; without it each
// inner whitespace character becomes one space.
extern "C" int32_t strlcpy_dewhite(char *dest, const char *src, int32_t size, int32_t squeeze) noexcept
{
    if (!dest || size < 1) {
        errno = EINVAL;
        return -1;
    }
    if (!src || size < 2) {
        dest[0] = '\0';
        return 0;
    }

    while (is_ws(*src))
        ++src;
    int32_t n = 0;
    int32_t spaces_from = -1; // where the spaces that end the copy begin
    for (; *src && n < size - 1; ++src) {
        if (is_ws(*src)) {
            // Leading whitespace is gone: a space always follows a character.
            if (squeeze && dest[n - 1] == ' ')
                continue;
            if (spaces_from < 0)
                spaces_from = n;
            dest[n++] = ' ';
        } else {
            spaces_from = -1;
            dest[n++] = *src;
        }
    }
    // Applies to a copy cut by size too: "a b" into 3 bytes leaves "a".
    if (spaces_from >= 0)
        n = spaces_from;
    dest[n] = '\0';
    return n;
}

// Returns 0 when all of src fitted and -1 when it was cut; dest is terminated either way. With 3
// bytes, "ab" gives 0 and "abc" leaves "ab" and gives -1.
extern "C" int32_t strlcpy2(char *dest, const char *src, uint32_t dest_sz) noexcept
{
    if (!dest || !src || dest_sz == 0)
        fail("dest && src && dest_sz > 0", 406);
    for (uint32_t i = 0; i < dest_sz; ++i) {
        dest[i] = src[i];
        if (src[i] == '\0')
            return 0;
    }
    dest[dest_sz - 1] = '\0';
    return -1;
}
