// Per-module levels: each module's highest recorded level is a word of the
// file's module table, which the emit path reads and which another process
// (ztrace-level) may change while this one runs. ZTRACE_LEVEL gives the
// starting levels: "6" for every module, or a list such as "evloop=7,zsignal=3,5"
// where the bare number is the level of the modules it does not name.
//
// Async-signal-safe: getenv, atomics on the mapped file, and records.
#include "recorder.h"

#include "helpers.h"

#include <zorvo/ztrace_emit.h>

#include <cstdlib>
#include <cstring>

namespace ztr {
namespace {

constexpr unsigned kDefaultLevel = 6; // information; detail (7) is asked for

// One item of ZTRACE_LEVEL, [begin, end): a level 0-7, or -1 when it is not one.
int parse_level(const char *begin, const char *end) noexcept
{
    return end - begin == 1 && *begin >= '0' && *begin <= '7' ? *begin - '0' : -1;
}

// The starting level that ZTRACE_LEVEL gives `module`, or the modules it does
// not name when `module` is null; *named says whether it names `module`.
// Items that do not read are passed over; of two for the same module the
// last counts.
unsigned starting_level(const char *module, bool *named_here = nullptr) noexcept
{
    const char *v = getenv("ZTRACE_LEVEL");
    int bare = -1, named = -1;
    size_t len = module ? strnlen(module, ZTR_MODULE_NAME) : 0;
    for (const char *p = v; p && *p;) {
        const char *end = p, *eq = nullptr;
        for (; *end && *end != ','; ++end)
            if (*end == '=' && !eq)
                eq = end;
        if (!eq) {
            if (int l = parse_level(p, end); l >= 0)
                bare = l;
        } else if (module && static_cast<size_t>(eq - p) == len && memcmp(p, module, len) == 0) {
            if (int l = parse_level(eq + 1, end); l >= 0)
                named = l;
        }
        p = *end ? end + 1 : end;
    }
    if (named_here)
        *named_here = named >= 0;
    if (named >= 0)
        return static_cast<unsigned>(named);
    return bare >= 0 ? static_cast<unsigned>(bare) : kDefaultLevel;
}

// Records in the calling thread's chunk that `module` went from one level to
// another: the reader of the trace sees why its detail begins or ends.
void record_change(uint16_t module, uint32_t from, uint32_t to) noexcept
{
    constexpr uint32_t kNotable = 5u << 24;
    Record r = begin_slow(nullptr, 0, module, kNotable, 8, ZTR_KIND_LEVEL);
    if (!r)
        return;
    ztrace_put_32(ztrace_put_32(r.payload, from), to);
    commit(r);
}

} // namespace

unsigned default_level() noexcept
{
    return starting_level(nullptr);
}

void init_levels(State *s) noexcept
{
    uint32_t *words = level_words(s);
    for (uint32_t i = 0; i < ZTR_LEVEL_WORDS; ++i)
        atomic_store(&words[i], s->max_level, __ATOMIC_RELAXED);
}

void start_module_level(State *s, uint16_t id, const char *name) noexcept
{
    // A change made to the slot's word before its module existed has nobody to
    // be noted for; the level it set stands unless ZTRACE_LEVEL names the module.
    uint32_t *word = &level_words(s)[id % ZTR_LEVEL_WORDS];
    uint32_t old = atomic_load(word, __ATOMIC_RELAXED);
    bool named = false;
    unsigned level = starting_level(name, &named);
    if (!named)
        level = ztr_level_of(old);
    atomic_store(word, level, __ATOMIC_RELEASE);
}

uint32_t module_level_noting(State *s, uint16_t module) noexcept
{
    uint32_t *word = &level_words(s)[module % ZTR_LEVEL_WORDS];
    uint32_t w = atomic_load(word, __ATOMIC_ACQUIRE);
    // Of the threads that find a change, the one whose exchange clears the
    // flag records it; the others see the level already in force.
    while ((w & ZTR_LEVEL_CHANGED) && !__atomic_compare_exchange_n(word, &w, ztr_level_of(w), false, __ATOMIC_ACQ_REL,
                                                                   __ATOMIC_ACQUIRE)) {
    }
    if (w & ZTR_LEVEL_CHANGED)
        record_change(module, ztr_level_noted(w), ztr_level_of(w));
    return ztr_level_of(w);
}

int any_module_records(State *s, uint32_t level) noexcept
{
    const uint32_t *words = level_words(s);
    uint32_t n = atomic_load(&s->hdr->module_count, __ATOMIC_RELAXED);
    n = n < ZTR_MAX_MODULES ? n : ZTR_MAX_MODULES;
    for (uint32_t i = 0; i <= n; ++i)
        if (level <= ztr_level_of(atomic_load(&words[i], __ATOMIC_RELAXED)))
            return 1;
    return 0;
}

} // namespace ztr
