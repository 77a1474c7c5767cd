// Raw memory: byte-sequence search, growing arrays with zero-filled elements,
// and block copies. Blocks come from the tracked allocator.
#include <zorvo/talloc.h>
#include <zorvo/util.h>

#include <cstring>

namespace {

constexpr const char kSource[] = "infra/zorvo/src/zmemutil";

[[noreturn]] void fail(const char *expr, uint32_t line) noexcept
{
    zassert(expr, kSource, line);
}

// Array sizes are 32-bit quantities on every target: a product that does not
// fit is refused rather than cut.
constexpr uint64_t kMaxBytes = UINT32_MAX;

} // namespace

extern "C" int32_t memstr(const void *array, int32_t a_len, const void *find, int32_t f_len) noexcept
{
    if (!(a_len > 0 && f_len > 0 && array && find))
        fail("a_len > 0 && f_len > 0 && array && find", 38);
    if (f_len > a_len)
        return -1;

    const auto *a = static_cast<const unsigned char *>(array);
    const auto *f = static_cast<const unsigned char *>(find);
    const unsigned char first = f[0];
    // Candidates are the places of the first byte among the starts that leave
    // room for the whole sequence.
    const unsigned char *p = a;
    const unsigned char *last = a + (a_len - f_len);
    while (p <= last) {
        p = static_cast<const unsigned char *>(memchr(p, first, static_cast<size_t>(last - p) + 1));
        if (!p)
            return -1;
        if (memcmp(p + 1, f + 1, static_cast<size_t>(f_len) - 1) == 0)
            return static_cast<int32_t>(p - a);
        ++p;
    }
    return -1;
}

extern "C" void *crealloc(void *array, uint32_t elt_size, uint32_t cur_elts, uint32_t elts_to_add) noexcept
{
    if (elts_to_add == 0)
        fail("elts_to_add > 0", 67);
    // A size of 0 would ask the allocator for 0 bytes, which frees the array.
    if (elt_size == 0)
        fail("elt_size > 0", 68);

    if (!array) {
        if (cur_elts != 0)
            fail("cur_elts == 0", 70);
        if (uint64_t{elts_to_add} * elt_size > kMaxBytes)
            return nullptr;
        return TRACKED_CALLOC(TRACKED_TYPE_BYTE, TRACKED_OWNER_ZORVO, elts_to_add, elt_size);
    }

    uint64_t elts = uint64_t{cur_elts} + elts_to_add;
    if (elts * elt_size > kMaxBytes) // elts < 2^33: the product fits in 64 bits
        return nullptr;
    auto *grown = static_cast<unsigned char *>(
        TRACKED_REALLOC(TRACKED_TYPE_BYTE, TRACKED_OWNER_ZORVO, array, static_cast<size_t>(elts * elt_size)));
    if (!grown)
        return nullptr;
    size_t old_bytes = size_t{cur_elts} * elt_size;
    memset(grown + old_bytes, 0, size_t{elts_to_add} * elt_size);
    return grown;
}

extern "C" void *memdup(const void *mem, uint32_t mem_len) noexcept
{
    if (mem_len == 0)
        fail("mem_len > 0", 93);
    void *copy = TRACKED_MALLOC(TRACKED_TYPE_BYTE, TRACKED_OWNER_ZORVO, mem_len);
    if (!copy)
        return nullptr;
    memcpy(copy, mem, mem_len);
    return copy;
}
