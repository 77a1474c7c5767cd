// The recorder: one trace file per process, mapped shared, and the emit core
// that every ztrace_emit_* call goes through.
#ifndef ZORVO_SRC_HOST_TRACE_RECORDER_H
#define ZORVO_SRC_HOST_TRACE_RECORDER_H

#include "ztr_file.h"

#include <cstddef>
#include <cstdint>

namespace ztr {

struct State {
    unsigned char *base;    // the mapped file
    size_t size;
    ztr_file_header *hdr;
    uint32_t chunk_count;
    uint32_t max_level;
    uint32_t pid;
};

// The process's recorder, set up on first use; null while recording is off or
// still being set up by another thread (or by the code a signal interrupted).
State *state() noexcept;

// Process-wide set-up that must not run in a signal handler (fork handler,
// loading the unwinder); done by the first module registration.
void prepare_process() noexcept;

// A reserved record: fill the payload, then commit().
struct Record {
    ztr_record_header *hdr;
    unsigned char *payload;
    explicit operator bool() const noexcept { return hdr != nullptr; }
};

// Reserves a record with `payload` bytes in the calling thread's chunk; an empty
// Record when the message is not recorded (level, no space, recording off).
Record begin(const void *catalogue, uint16_t index, uint16_t module, uint32_t level, size_t payload,
             uint32_t kind) noexcept;
void commit(Record r) noexcept;
// The record whose payload begins at `payload` (from ztrace_emit_reserve).
Record record_of(void *payload) noexcept;

// Thread-local backtrace scope and last-message bookkeeping.
struct ThreadScope {
    uint16_t last_module;
    uint32_t last_level;
    uint8_t indent;
    uint8_t once;
};
ThreadScope &thread_scope() noexcept;

// Catalogue slot of a catalogue digest address, registering it on first sight.
uint16_t catalogue_slot(State *s, const void *catalogue) noexcept;
constexpr uint16_t kNoCatalogue = 0xffff;

// Async-signal-safe helpers.
size_t format_u64(char *out, uint64_t v, unsigned base) noexcept; // no terminator
size_t bounded_copy(char *dst, size_t cap, const char *src) noexcept; // always terminates

} // namespace ztr

#endif
