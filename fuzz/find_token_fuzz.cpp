// libFuzzer target: find_token on any text, token and delimiter set (the
// input's parts between its first two zero bytes), checked against a model
// that says what a match is: a field no longer than the token at whose start
// the text begins with the token, ignoring case.
#include <zorvo/util.h>

#include "fuzz_text.h"

#include <cstring>

namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool matches_at(const char *field, const char *token, const char *delims)
{
    size_t field_len = strcspn(field, delims);
    size_t token_len = strlen(token);
    if (field_len > token_len || strnlen(field, token_len) < token_len)
        return false;
    for (size_t i = 0; i < token_len; ++i)
        if (lower(field[i]) != lower(token[i]))
            return false;
    return true;
}

const char *model(const char *text, const char *token, const char *delims)
{
    size_t len = strlen(text);
    for (size_t i = 0; i <= len; ++i) {
        bool field_start = i == 0 || (text[i - 1] != '\0' && strchr(delims, text[i - 1]) != nullptr);
        if (field_start && matches_at(text + i, token, delims))
            return text + i;
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *end = data + size;
    const uint8_t *p = data;
    auto part = [&] {
        auto t = fuzztext::text_of(p, static_cast<size_t>(end - p));
        p += strlen(t.get());
        if (p < end)
            ++p; // the zero byte between parts
        return t;
    };
    auto text = part();
    auto token = part();
    auto delims = part();
    FUZZ_CHECK(find_token(text.get(), token.get(), delims.get()) == model(text.get(), token.get(), delims.get()));
    return 0;
}
