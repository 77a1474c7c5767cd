// libFuzzer target: memstr on any bytes, checked against a plain search. The
// first byte gives the sequence's length; the sequence follows, then the array.
#include <zorvo/util.h>

#include "fuzz_text.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    size_t f_len = 1 + data[0] % (size - 2);
    size_t a_len = size - 1 - f_len; // at least 1
    auto find = fuzztext::bytes_of(data + 1, f_len);
    auto array = fuzztext::bytes_of(data + 1 + f_len, a_len);

    int32_t expected = -1;
    for (size_t i = 0; f_len <= a_len && i <= a_len - f_len; ++i) {
        if (memcmp(array.get() + i, find.get(), f_len) == 0) {
            expected = static_cast<int32_t>(i);
            break;
        }
    }
    FUZZ_CHECK(memstr(array.get(), static_cast<int32_t>(a_len), find.get(), static_cast<int32_t>(f_len)) == expected);
    // The whole array as the sequence, and as a part of itself.
    FUZZ_CHECK(memstr(array.get(), static_cast<int32_t>(a_len), array.get(), static_cast<int32_t>(a_len)) == 0);
    return 0;
}
