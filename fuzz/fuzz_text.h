// Fuzz inputs as texts and byte blocks of exactly their size, so that a read
// past the terminator or past a length is caught by AddressSanitizer.
#ifndef ZORVO_FUZZ_FUZZ_TEXT_H
#define ZORVO_FUZZ_FUZZ_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace fuzztext {

// Ends the run as a finding: the check failed on this input.
#define FUZZ_CHECK(cond)                                                                       \
    do {                                                                                       \
        if (!(cond))                                                                           \
            __builtin_trap();                                                                  \
    } while (0)

constexpr bool is_ws(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr bool is_quote(char c)
{
    return c == '\'' || c == '"';
}

// The bytes as a text (cut at a zero byte among them), in a block that ends
// with its terminator.
inline std::unique_ptr<char[]> text_of(const uint8_t *data, size_t size)
{
    size_t n = strnlen(reinterpret_cast<const char *>(data), size);
    std::unique_ptr<char[]> t(new char[n + 1]);
    memcpy(t.get(), data, n);
    t[n] = '\0';
    return t;
}

inline std::unique_ptr<uint8_t[]> bytes_of(const uint8_t *data, size_t size)
{
    std::unique_ptr<uint8_t[]> b(new uint8_t[size ? size : 1]);
    if (size)
        memcpy(b.get(), data, size);
    return b;
}

} // namespace fuzztext

#endif
