// libFuzzer target: the two copies into a destination of exactly the size
// given, checked against a plain model of each. The first byte is the size (as
// a signed byte for strlcpy_dewhite), the second the squeeze flag; the rest is
// the source.
#include <zorvo/util.h>

#include "fuzz_text.h"

#include <cerrno>
#include <cstring>
#include <string>

using fuzztext::is_ws;

namespace {

// What strlcpy_dewhite should make of `src`: the normalised text cut to
// size - 1 characters, without the spaces that then end it.
std::string dewhite_model(const char *src, int32_t size, bool squeeze)
{
    std::string out;
    if (!src)
        return out;
    while (is_ws(*src))
        ++src;
    for (; *src; ++src) {
        char c = is_ws(*src) ? ' ' : *src;
        if (c == ' ' && squeeze && !out.empty() && out.back() == ' ')
            continue;
        out += c;
    }
    if (out.size() > static_cast<size_t>(size - 1))
        out.resize(static_cast<size_t>(size - 1));
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

void check_dewhite(const char *src, int32_t size, int32_t squeeze)
{
    std::unique_ptr<char[]> dest(new char[size > 0 ? size : 1]);
    dest[0] = 'X';
    errno = 0;
    int32_t rc = strlcpy_dewhite(dest.get(), src, size, squeeze);
    if (size < 1) {
        FUZZ_CHECK(rc == -1 && errno == EINVAL && dest[0] == 'X');
        return;
    }
    std::string model = dewhite_model(src, size, squeeze != 0);
    FUZZ_CHECK(rc == static_cast<int32_t>(model.size()) && dest.get() == model);
}

void check_strlcpy2(const char *src, uint32_t size)
{
    std::unique_ptr<char[]> dest(new char[size]);
    int32_t rc = strlcpy2(dest.get(), src, size);
    size_t n = strlen(src);
    FUZZ_CHECK(rc == (n < size ? 0 : -1));
    size_t copied = n < size ? n : size - 1;
    FUZZ_CHECK(strlen(dest.get()) == copied && memcmp(dest.get(), src, copied) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    auto text = fuzztext::text_of(data + 2, size - 2);
    check_dewhite(text.get(), static_cast<int8_t>(data[0]), data[1] & 1 ? data[1] : 0);
    check_dewhite(nullptr, static_cast<int8_t>(data[0]), 0);
    check_strlcpy2(text.get(), data[0] ? data[0] : 1u);
    return 0;
}
