// The emitters: each lays its arguments out in the record's payload in order:
// 32- and 64-bit values as they are, texts as a 32-bit length and the bytes.
#include "recorder.h"
#include "unrecorded.h"

#include <zorvo/ztrace.h>
#include <zorvo/ztrace_emit.h>

namespace ztr {
namespace {

// A null text is carried as n == ZTRACE_TEXT_NULL, a marker rather than a byte count, so size_of
// must test for it before adding n.
struct Text {
    const char *s;
    uint32_t n;
};

constexpr size_t size_of(uint32_t) noexcept { return 4; }
constexpr size_t size_of(uint64_t) noexcept { return 8; }
// The sizes here must match what put writes, because the record is reserved from their sum before
// anything is laid out. A text of 5 bytes takes 4 + 5 = 9; a null one takes only the 4 bytes of
// its length word.
constexpr size_t size_of(Text t) noexcept { return 4 + (t.n == ZTRACE_TEXT_NULL ? 0 : t.n); }

unsigned char *put(unsigned char *p, uint32_t v) noexcept { return ztrace_put_32(p, v); }
unsigned char *put(unsigned char *p, uint64_t v) noexcept { return ztrace_put_64(p, v); }
unsigned char *put(unsigned char *p, Text t) noexcept { return ztrace_put_text(p, t.s, t.n); }

// Measures the length once, so that the reservation and the copy work from the same number.
Text text(const char *s) noexcept { return {s, ztrace_text_len(s)}; }

template <class... Args>
[[gnu::always_inline]] inline void fill(Record r, Args... args) noexcept
{
    // Each put returns the position just past its value, and the comma fold runs left to right, so
    // the payload keeps the argument order. With no arguments p goes unused.
    [[maybe_unused]] unsigned char *p = r.payload;
    ((p = put(p, args)), ...);
    // Must come last: the record counts as complete from here on.
    commit(r);
}

void add(UnrecordedLine &line, uint32_t v) noexcept { line.value(v); }
void add(UnrecordedLine &line, uint64_t v) noexcept { line.value(v); }
void add(UnrecordedLine &line, Text t) noexcept { line.value(t.s, t.n); }

template <class... Args>
[[gnu::noinline, gnu::cold]] void unrecorded(const void *catalogue, uint16_t index, Args... args) noexcept
{
    UnrecordedLine line(catalogue, index);
    (add(line, args), ...);
    line.write();
}

// Retries through begin_slow with the same payload size. Where that gives no record either, a
// level 0 message still goes out as an UnrecordedLine, while other levels are dropped.
template <class... Args>
[[gnu::noinline]] void emit_slow(const void *catalogue, uint16_t index, uint16_t module, uint32_t level,
                                 Args... args) noexcept
{
    if (Record r = begin_slow(catalogue, index, module, level, (size_t{0} + ... + size_of(args)), ZTR_KIND_MESSAGE))
        fill(r, args...);
    else if (is_level0(level))
        unrecorded(catalogue, index, args...);
}

template <class... Args>
[[gnu::always_inline]] inline void emit(const void *catalogue, uint16_t index, uint16_t module, uint32_t level,
                                        Args... args) noexcept
{
    // Stays false when begin_fast declines the message for good, which then ends here; when it is
    // set, the whole emit is done again by emit_slow.
    bool slow = false;
    Record r = begin_fast(catalogue, index, module, level, (size_t{0} + ... + size_of(args)), ZTR_KIND_MESSAGE, &slow);
    if (r) [[likely]]
        fill(r, args...);
    else if (slow)
        emit_slow(catalogue, index, module, level, args...);
}

} // namespace
} // namespace ztr

using ztr::emit;
using ztr::text;

extern "C" {

// The digits in these names give the argument types in order: 1 is a text, 4 a 32-bit value, 5 a
// 64-bit value. So ztrace_emit_54 takes a uint64_t, then a uint32_t.
void ztrace_emit_0(ZTRACE_EMIT_ARGS) noexcept
{
    emit(catalogue, index, module, level);
}

void ztrace_emit_1(ZTRACE_EMIT_ARGS, const char *a) noexcept
{
    emit(catalogue, index, module, level, text(a));
}

void ztrace_emit_4(ZTRACE_EMIT_ARGS, uint32_t a) noexcept
{
    emit(catalogue, index, module, level, a);
}

void ztrace_emit_11(ZTRACE_EMIT_ARGS, const char *a, const char *b) noexcept
{
    emit(catalogue, index, module, level, text(a), text(b));
}

void ztrace_emit_14(ZTRACE_EMIT_ARGS, const char *a, uint32_t b) noexcept
{
    emit(catalogue, index, module, level, text(a), b);
}

void ztrace_emit_41(ZTRACE_EMIT_ARGS, uint32_t a, const char *b) noexcept
{
    emit(catalogue, index, module, level, a, text(b));
}

void ztrace_emit_44(ZTRACE_EMIT_ARGS, uint32_t a, uint32_t b) noexcept
{
    emit(catalogue, index, module, level, a, b);
}

void ztrace_emit_54(ZTRACE_EMIT_ARGS, uint64_t a, uint32_t b) noexcept
{
    emit(catalogue, index, module, level, a, b);
}

void ztrace_emit_114(ZTRACE_EMIT_ARGS, const char *a, const char *b, uint32_t c) noexcept
{
    emit(catalogue, index, module, level, text(a), text(b), c);
}

void ztrace_emit_141(ZTRACE_EMIT_ARGS, const char *a, uint32_t b, const char *c) noexcept
{
    emit(catalogue, index, module, level, text(a), b, text(c));
}

void ztrace_emit_444(ZTRACE_EMIT_ARGS, uint32_t a, uint32_t b, uint32_t c) noexcept
{
    emit(catalogue, index, module, level, a, b, c);
}

void ztrace_emit_1414(ZTRACE_EMIT_ARGS, const char *a, uint32_t b, const char *c, uint32_t d) noexcept
{
    emit(catalogue, index, module, level, text(a), b, text(c), d);
}

// For callers that lay out the payload themselves: they fill the returned bytes and then pass the
// same pointer to ztrace_emit_commit. Null means there is no record to fill. The arguments are not
// seen here, so the line for a lost level 0 message says that its values are unknown.
void *ztrace_emit_reserve(ZTRACE_EMIT_ARGS, size_t size) noexcept
{
    ztr::Record r = ztr::begin(catalogue, index, module, level, size, ZTR_KIND_MESSAGE);
    if (!r && ztr::is_level0(level)) {
        ztr::UnrecordedLine line(catalogue, index);
        line.values_unknown();
        line.write();
    }
    return r ? r.payload : nullptr;
}

// Accepts null, so the result of a failed reservation can be passed on unchecked.
void ztrace_emit_commit(void *payload, size_t, uint16_t, uint32_t) noexcept
{
    // Module and level were fixed at reservation; the record is complete now.
    if (payload)
        ztr::commit(ztr::record_of(payload));
}

// The level sits in the top byte: 5u << 24 asks about level 5. A yes means that at least one
// module records it, not that a given one does; without a state the answer is 0.
int ztrace_level_enabled(uint32_t level) noexcept
{
    ztr::State *s = ztr::state();
    return s && ztr::any_module_records(s, level >> 24);
}

} // extern "C"
