// libFuzzer target: the whitespace spans and the trim on any text at any
// index, each result checked against the characters around it. The first
// byte chooses the index; the rest is the text.
#include <zorvo/util.h>

#include "fuzz_text.h"

#include <cstring>

using fuzztext::is_ws;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    auto text = fuzztext::text_of(data + 1, size - 1);
    char *t = text.get();
    auto len = static_cast<int32_t>(strlen(t));
    int32_t index = data[0] % (len + 1);

    const char *f = spanws(t, index);
    if (f) {
        FUZZ_CHECK(f >= t + index && f < t + len && !is_ws(*f));
        for (const char *p = t + index; p < f; ++p)
            FUZZ_CHECK(is_ws(*p));
    } else {
        for (int32_t k = index; k < len; ++k)
            FUZZ_CHECK(is_ws(t[k]));
    }

    const char *b = spanws_back(t, index);
    int32_t from = index == len ? index - 1 : index;
    if (b) {
        FUZZ_CHECK(b >= t && b <= t + from && !is_ws(*b));
        for (const char *p = b + 1; p <= t + from; ++p)
            FUZZ_CHECK(is_ws(*p));
    } else {
        for (int32_t k = 0; k <= from; ++k)
            FUZZ_CHECK(is_ws(t[k]));
    }

    FUZZ_CHECK(trimws_back(t) == t);
    auto kept = static_cast<int32_t>(strlen(t));
    FUZZ_CHECK(kept <= len && memcmp(t, data + 1, static_cast<size_t>(kept)) == 0);
    if (len > 0) {
        FUZZ_CHECK(kept >= 1);
        FUZZ_CHECK(kept == 1 || !is_ws(t[kept - 1]));
        for (int32_t k = kept; k < len; ++k)
            FUZZ_CHECK(is_ws(static_cast<char>(data[1 + k])));
    }
    return 0;
}
