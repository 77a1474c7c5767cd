/* talloc: the tracked allocator (host service, libztalloc).
 *
 * Every block remembers the call site that made it, a type label and an owner
 * label, so that leaks can be pinned to a line of code and a subsystem:
 *  - tracked_alloc_live(owner) counts the live blocks of an owner;
 *  - TRACKED_ALLOC_REPORT=1 (any value but empty or "0") in the environment
 *    prints the blocks still live at process exit on standard error: a total,
 *    then one line per call site, type and owner, in site order:
 *        tracked_alloc: 3 blocks (104 bytes) live at exit
 *        tracked_alloc: site 5f1c02aa:118 type "BYTE" owner "zorvo" count 2 bytes 96
 *        tracked_alloc: site 5f1c02aa:240 type "BYTE*" owner "zorvo" count 1 bytes 8
 *    (site: the site's high word in hex, then its low word, which the macros
 *    below make the line number);
 *  - tracked_alloc_fail_after(n) makes allocations fail on purpose, to test the
 *    error paths of callers.
 *
 * A block is released with tracked_free() only: it starts after a header that
 * the allocator keeps in front of it, so passing it to free() or realloc() is
 * wrong (and usually corrupts the heap). Blocks have max_align_t alignment.
 *
 * Labels are NUL-terminated texts, normally string literals. A label block is
 * a per-thread cache of one call site's label: once filled, the allocator
 * trusts it instead of looking the text up, so one block must always be used
 * with the same label (the macros below give each call site its own). A null
 * block is allowed and means "look the text up every time".
 *
 * Like malloc, the allocator is thread-safe but not async-signal-safe.
 */
#ifndef ZORVO_TALLOC_H
#define ZORVO_TALLOC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define TRACKED_NOEXCEPT noexcept
#else
#define TRACKED_NOEXCEPT
#endif

#define TRACKED_API __attribute__((visibility("default")))

/* Per-thread cache of a label's interned identifier; zero-initialised by its
 * owner, filled by the allocator. */
typedef struct tracked_label_block {
    uint32_t id;
} tracked_label_block;

/* Labels the library itself uses. */
#define TRACKED_TYPE_BYTE "BYTE"
#define TRACKED_TYPE_BYTE_PTR "BYTE*"
#define TRACKED_OWNER_ZORVO "zorvo"

/* The call site (site_hi, site_lo), the type and owner labels with their blocks. */
#define TRACKED_SITE_PARAMS                                                                    \
    uint32_t site_hi, uint32_t site_lo, const char *type, tracked_label_block *type_block,    \
        const char *owner, tracked_label_block *owner_block

/* A block of `size` bytes (size 0 gives a valid, distinct block), or null. */
TRACKED_API void *tracked_malloc(TRACKED_SITE_PARAMS, size_t size) TRACKED_NOEXCEPT;
/* A zero-filled block of count * elsize bytes; null when the product overflows. */
TRACKED_API void *tracked_calloc(TRACKED_SITE_PARAMS, size_t count, size_t elsize) TRACKED_NOEXCEPT;
/* Resizes `old` (null: as tracked_malloc). The block is then accounted to this
 * call's site and labels. On failure returns null and leaves `old` as it was,
 * contents and accounting. */
TRACKED_API void *tracked_realloc(TRACKED_SITE_PARAMS, void *old, size_t size) TRACKED_NOEXCEPT;
/* A copy of `src` (null `src`: null, nothing allocated). */
TRACKED_API char *tracked_strdup(TRACKED_SITE_PARAMS, const char *src) TRACKED_NOEXCEPT;
/* Releases a block of any of the calls above; null is allowed. A pointer that
 * is not such a block ends the process with abort() after the line
 * "tracked_alloc: <pointer> is not a live tracked block (freed twice, or not
 * ours)" on standard error. */
TRACKED_API void tracked_free(void *block) TRACKED_NOEXCEPT;

/* After `n` more successful tracked allocations of the process, every tracked
 * allocation fails until the next call; n = UINT_MAX ends the failures. The
 * budget is process-wide and shared by all threads (any thread may set it). */
TRACKED_API void tracked_alloc_fail_after(unsigned n) TRACKED_NOEXCEPT;
/* Number of live blocks whose owner label is `owner` (null counts as the
 * label "(null)"); 0 for a label never used. Any thread; it takes the
 * allocator's label lock. */
TRACKED_API size_t tracked_alloc_live(const char *owner) TRACKED_NOEXCEPT;

#ifdef __cplusplus
}
#endif

/* Call-site identifiers: FNV-1a (32-bit) of the file name as the high word, the
 * line as the low word. */
#define TRACKED_FNV1A_OFFSET 2166136261u
#define TRACKED_FNV1A_PRIME 16777619u

/* The label blocks' thread-local model. A shared object that is always loaded
 * with its program, never opened later with dlopen (whose static TLS room is
 * small), may define TRACKED_LABEL_BLOCK_INITIAL_EXEC before including this
 * header: its blocks are then reached with one load instead of a call to the
 * dynamic loader at every allocation. */
#ifdef TRACKED_LABEL_BLOCK_INITIAL_EXEC
#define TRACKED_LABEL_TLS __attribute__((tls_model("initial-exec")))
#else
#define TRACKED_LABEL_TLS
#endif

#ifdef __cplusplus
#include <type_traits>

constexpr uint32_t tracked_site_hash(const char *s) noexcept
{
    uint32_t h = TRACKED_FNV1A_OFFSET;
    for (; *s; ++s)
        h = (h ^ static_cast<unsigned char>(*s)) * TRACKED_FNV1A_PRIME;
    return h;
}

/* The template argument forces the hash to be computed at compile time. */
#define TRACKED_SITE_HI (std::integral_constant<uint32_t, tracked_site_hash(__FILE__)>::value)
#define TRACKED_SITE_LO (static_cast<uint32_t>(__LINE__))
/* A label block of the call site (each expansion is a lambda of its own). */
#define TRACKED_LABEL_BLOCK()                                                                  \
    ([]() noexcept -> tracked_label_block * {                                                  \
        static thread_local tracked_label_block tracked_block_ TRACKED_LABEL_TLS;              \
        return &tracked_block_;                                                                \
    }())
#else
/* The same hash in C. Clang folds it for a literal at -O1 and up, but GCC does
 * not fold a loop over a string, so each call site keeps the value once it has
 * computed it (relaxed atomics: every thread computes the same value). */
static inline uint32_t tracked_site_hash(const char *s)
{
    uint32_t h = TRACKED_FNV1A_OFFSET;
    for (; *s; ++s)
        h = (h ^ (unsigned char)*s) * TRACKED_FNV1A_PRIME;
    return h;
}

static inline uint32_t tracked_site_hash_once(uint32_t *cache, const char *file)
{
    uint32_t h = __atomic_load_n(cache, __ATOMIC_RELAXED);
    if (h == 0) {
        h = tracked_site_hash(file);
        __atomic_store_n(cache, h, __ATOMIC_RELAXED);
    }
    return h;
}

/* Inside functions only, like the label blocks below. */
#define TRACKED_SITE_HI                                                                        \
    (tracked_site_hash_once(__extension__({                                                    \
                                static uint32_t tracked_site_hi_;                              \
                                &tracked_site_hi_;                                             \
                            }),                                                                \
                            __FILE__))
#define TRACKED_SITE_LO ((uint32_t)__LINE__)
/* A label block of the call site (GNU statement expression; inside functions only). */
#define TRACKED_LABEL_BLOCK()                                                                  \
    (__extension__({                                                                           \
        static _Thread_local tracked_label_block tracked_block_ TRACKED_LABEL_TLS;             \
        &tracked_block_;                                                                       \
    }))
#endif

/* The six leading arguments of an allocating call made here. */
#define TRACKED_HERE(type, owner)                                                              \
    TRACKED_SITE_HI, TRACKED_SITE_LO, (type), TRACKED_LABEL_BLOCK(), (owner), TRACKED_LABEL_BLOCK()

#define TRACKED_MALLOC(type, owner, size) tracked_malloc(TRACKED_HERE(type, owner), (size))
#define TRACKED_CALLOC(type, owner, count, elsize) tracked_calloc(TRACKED_HERE(type, owner), (count), (elsize))
#define TRACKED_REALLOC(type, owner, old, size) tracked_realloc(TRACKED_HERE(type, owner), (old), (size))
#define TRACKED_STRDUP(type, owner, src) tracked_strdup(TRACKED_HERE(type, owner), (src))

#endif
