// libFuzzer target: the token splitter, the cursor token and the quote check
// on any text, each result checked against what a token is. The first byte
// places the cursor; the rest is the text.
#include <zorvo/talloc.h>
#include <zorvo/util.h>

#include "fuzz_text.h"

#include <cstring>

using fuzztext::is_quote;
using fuzztext::is_ws;

namespace {

// The first token of `t`, as token_find_bounds must find it.
void check_bounds(const char *t, int32_t len)
{
    int32_t start = 0, end = 0;
    int32_t rc = token_find_bounds(t, &start, &end);
    int32_t first = 0;
    while (first < len && is_ws(t[first]))
        ++first;
    if (rc != 0) {
        FUZZ_CHECK(rc == -1 && start == -1 && end == -1);
        // Only no token at all or an unclosed quote.
        FUZZ_CHECK(first == len || is_quote(t[first]));
        return;
    }
    FUZZ_CHECK(start == first && start < end && end <= len);
    if (is_quote(t[start])) {
        FUZZ_CHECK(end - start >= 2 && t[end - 1] == t[start] && t[end - 2] != '\\');
        for (int32_t k = start + 1; k < end - 1; ++k)
            FUZZ_CHECK(!(t[k] == t[start] && t[k - 1] != '\\'));
    } else {
        for (int32_t k = start; k < end; ++k)
            FUZZ_CHECK(!is_ws(t[k]) && (k == start || !is_quote(t[k])));
        FUZZ_CHECK(end == len || is_ws(t[end]) || is_quote(t[end]));
    }
}

// Walks the text token by token; every copy is the text between its bounds.
void check_copy_walk(const char *t, int32_t len)
{
    for (int32_t at = 0;;) {
        char *tok = nullptr;
        int32_t offset = -5;
        int32_t next = token_copy(t + at, &tok, &offset);
        if (next == 0) {
            FUZZ_CHECK(tok == nullptr && offset == 0);
            return;
        }
        FUZZ_CHECK(tok != nullptr && offset >= 0);
        auto n = static_cast<int32_t>(strlen(tok));
        FUZZ_CHECK(n >= 1 && at + offset + n <= len && memcmp(tok, t + at + offset, static_cast<size_t>(n)) == 0);
        FUZZ_CHECK(next >= offset + n && at + next <= len);
        for (int32_t k = offset + n; k < next; ++k)
            FUZZ_CHECK(is_ws(t[at + k]));
        tracked_free(tok);
        at += next;
    }
}

void check_cursor(const char *t, int32_t len, int32_t cursor)
{
    int32_t start = 0, n = 0;
    if (string_get_cursor_token(t, len + 1, cursor, &start, &n) != 0) {
        FUZZ_CHECK(start == -1 && n == -1);
        return;
    }
    FUZZ_CHECK(start >= 0 && n >= 1 && start + n <= len);
    FUZZ_CHECK(start <= cursor && cursor <= start + n);
    FUZZ_CHECK(start == 0 || is_ws(t[start - 1]));
    FUZZ_CHECK(start + n == len || is_ws(t[start + n]));
    for (int32_t k = start; k < start + n; ++k)
        FUZZ_CHECK(!is_ws(t[k]));
}

void check_quotes(const char *t, int32_t len)
{
    const char *open = string_check_quotes(t);
    if (open)
        FUZZ_CHECK(open >= t && open < t + len && is_quote(*open));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    auto text = fuzztext::text_of(data + 1, size - 1);
    const char *t = text.get();
    auto len = static_cast<int32_t>(strlen(t));
    check_bounds(t, len);
    check_copy_walk(t, len);
    check_cursor(t, len, data[0] % (len + 1));
    check_quotes(t, len);
    return 0;
}
