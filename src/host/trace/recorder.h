// The recorder: one trace file per process, mapped shared, and the emit core
// that every ztrace_emit_* call goes through.
#ifndef ZORVO_SRC_HOST_TRACE_RECORDER_H
#define ZORVO_SRC_HOST_TRACE_RECORDER_H

#include "clock.h"
#include "ztr_file.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ztr {

struct ChunkLink;
struct Space;

struct State {
    unsigned char *base;    // the mapped file
    size_t size;
    ztr_file_header *hdr;
    uint32_t chunk_count;
    uint32_t max_level;     // starting level of the modules that ZTRACE_LEVEL does not name
    uint32_t pid;
    int fd;                 // the file, for reserving its blocks as they come into use
    // Private to the process: which blocks of the file are reserved, and per
    // chunk, the chunk its thread claimed after it (each thread's chunks in
    // claim order, so that a claim can find the thread's oldest one).
    Space *space;
    ChunkLink *links;
    // While the counter's rate is unknown: see refine_clock().
    uint64_t refine_at;
    // The catalogue copy area, after the last chunk.
    size_t copy_off;
    uint32_t copy_size;
    // The object map: 1 while a walk of the loaded objects is under way, and
    // whether the kernel's vDSO was looked at.
    uint32_t objects_walk;
    uint32_t vdso_seen;
    // Per object slot, whether its catalogue sections were copied (or are
    // being copied) into the file.
    uint64_t copied_objects;
};

// Whether the header page that holds byte `off` of the file may be read, and
// reserving it (with those up to `off + len`) before it is written; false
// when the file system cannot give the blocks.
bool header_readable(const State *s, size_t off) noexcept;
bool reserve_header(State *s, size_t off, size_t len) noexcept;

// The process's recorder, set up on first use; null while recording is off or
// still being set up by another thread (or by the code a signal interrupted).
// `for_message`: the caller has a message to record, which is counted as
// dropped when it cannot be.
State *state(bool for_message = false) noexcept;

// Process-wide set-up that must not run in a signal handler (the fork
// handler); done by the first module registration.
void prepare_process() noexcept;

// A reserved record: fill the payload, then commit().
struct Record {
    ztr_record_header *hdr;
    unsigned char *payload;
    uint32_t word0; // as stored at reservation, so that commit() need not read it back
    explicit operator bool() const noexcept { return hdr != nullptr; }
};

// Reserves a record with `payload` bytes in the calling thread's chunk; an empty
// Record when the message is not recorded (level, no space, recording off).
[[gnu::always_inline]] inline Record begin(const void *catalogue, uint16_t index, uint16_t module, uint32_t level, size_t payload,
                    uint32_t kind) noexcept;
// The general path of begin(): set-up, a new catalogue, a full chunk.
Record begin_slow(const void *catalogue, uint16_t index, uint16_t module, uint32_t level, size_t payload,
                  uint32_t kind) noexcept;

// Thread-local backtrace scope and last-message bookkeeping.
struct ThreadScope {
    uint16_t last_module;
    uint32_t last_level; // the level word as the message gave it
    uint8_t indent;
    uint8_t once;
};

// Chunks that a thread has left while an emit of its own may still be writing
// into them, held until it has finished: at most this many; one more is kept
// by the thread until it ends.
constexpr unsigned kHeldChunks = 8;

constexpr uint32_t kChunkWords = ZTR_CHUNK_SIZE / 4;
constexpr uint32_t kFirstRecordWord = sizeof(ztr_chunk_header) / 4;
// A thread's cursor before its first chunk: the offset of a full chunk, so
// that its first reservation does not fit and goes to claim one.
constexpr uint32_t kNoChunk = kChunkWords;
// A thread's last catalogue while it keeps none: its upper part is no
// catalogue's address, not even a null one.
constexpr uint64_t kNoCatalogueKept = ~uint64_t{0};

// The calling thread's place in the file.
struct ThreadState {
    // (chunk index + 1) << 16 | word offset of the next record; kNoChunk: no chunk yet.
    uint32_t cursor = kNoChunk;
    uint32_t tid = 0;
    // The catalogue this thread emitted last and its slot, as address << 16 | slot,
    // in one word so that a signal handler never sees half of an update. Kept
    // only while the inline emit path may run (its clock is settled).
    uint64_t last_catalogue = kNoCatalogueKept;
    // The thread's oldest and newest chunks in its chain of links, as
    // (claim seq + 1) << 32 | chunk index; 0: none.
    uint64_t oldest = 0;
    uint64_t newest = 0;
    // Emits of this thread between their reservation and their commit: more
    // than one when a signal handler's emit interrupts another (or a
    // reservation awaits its commit). A chunk the thread leaves meanwhile may
    // still be written by the one interrupted, so it is not released while
    // this is above one (see leave_chunk()).
    uint32_t in_flight = 0;
    // Those chunks, as index + 1 (0: free slot), released by the thread's
    // next emit that nothing of its own interrupted.
    uint32_t held[kHeldChunks] = {};
    // The thread's name as last read (PR_GET_NAME), and CLOCK_MONOTONIC then.
    char name[ZTR_THREAD_NAME] = {};
    uint64_t name_read_ns = 0;
    ThreadScope scope = {};
};
inline constinit thread_local ThreadState t_thread __attribute__((tls_model("initial-exec")));

inline ThreadScope &thread_scope() noexcept
{
    return t_thread.scope;
}

enum Phase : int { kNone, kReady, kOff };

// The recorder's process state, in a private page that a forked child gets
// zero-filled (MADV_WIPEONFORK): the child then sets up a file of its own
// instead of writing into its parent's.
struct Live {
    std::atomic<int> phase;
    std::atomic<uint32_t> starter;     // thread that sets the file up; 0 before
    std::atomic<uint32_t> early_drops; // messages of its signal handlers meanwhile
    std::atomic<ztr_file_header *> header; // once written: early messages are counted there
    State state;
};
extern constinit std::atomic<Live *> g_live;

inline State *ready_state() noexcept
{
    Live *l = g_live.load(std::memory_order_acquire);
    return l && l->phase.load(std::memory_order_acquire) == kReady ? &l->state : nullptr;
}


// Records keep 8-byte alignment, which their 64-bit time stamp needs. A
// payload that no record holds gives a size just past the largest record,
// never one that wrapped round (or lost its high bits in 32) to a small size.
constexpr size_t record_size(size_t payload) noexcept
{
    if (payload > ZTR_RECORD_MAX)
        return ZTR_RECORD_MAX + 8;
    return (sizeof(ztr_record_header) + payload + 7) & ~size_t{7};
}

// Module slot i of the file mapped at `base`, and where it lies in the file.
inline size_t module_offset(uint32_t i) noexcept
{
    return ztr_module_off(ZTR_VERSION, i);
}
inline ztr_module_slot &module_slot(unsigned char *base, uint32_t i) noexcept
{
    return *reinterpret_cast<ztr_module_slot *>(base + module_offset(i));
}

inline unsigned char *chunk_base(const State *s, uint32_t i) noexcept
{
    return s->base + ZTR_HEADER_SIZE + static_cast<size_t>(i) * ZTR_CHUNK_SIZE;
}

// Adds to a word that only this thread and its signal handlers touch. On x86 a
// single instruction cannot be split by a signal, so the bus lock is not needed.
inline uint32_t thread_add(uint32_t *p, uint32_t v) noexcept
{
#if defined(__x86_64__)
    asm volatile("xaddl %0, %1" : "+r"(v), "+m"(*p) : : "memory");
    return v;
#else
    return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
#endif
}

// Counts one record on the chunk of the calling thread, as thread_add() does.
// No compiler barrier: nothing else of the record is ordered by it.
inline void count_record(ztr_chunk_header *chunk) noexcept
{
#if defined(__x86_64__)
    asm volatile("addl $1, %0" : "+m"(chunk->records));
#else
    __atomic_fetch_add(&chunk->records, 1u, __ATOMIC_RELAXED);
#endif
}

// A relaxed load of a word whose address the compiler may fold into the
// instruction, as it does not for an atomic load.
[[gnu::always_inline]] inline uint32_t load_relaxed(const uint32_t *p) noexcept
{
#if defined(__x86_64__)
    uint32_t v;
    asm("movl %1, %0" : "=r"(v) : "m"(*p));
    return v;
#else
    return __atomic_load_n(p, __ATOMIC_RELAXED);
#endif
}

// Adds `n` (one, or minus one) to the calling thread's count of emits in
// flight. A signal handler's emits end before the handler returns, leaving
// the count as they found it: so where no single instruction adds to memory,
// a load and a store suffice, as a handler that comes between them changes
// nothing.
[[gnu::always_inline]] inline void count_in_flight(int32_t n) noexcept
{
#if defined(__x86_64__)
    asm volatile("addl %1, %0" : "+m"(t_thread.in_flight) : "ri"(n));
#else
    uint32_t v = __atomic_load_n(&t_thread.in_flight, __ATOMIC_RELAXED);
    __atomic_store_n(&t_thread.in_flight, v + static_cast<uint32_t>(n), __ATOMIC_RELAXED);
#endif
}

// An emit of the calling thread is in flight from before its reservation to
// after its commit; a signal handler sees the count in that order (its
// thread's own stores, kept in program order by the fences).
[[gnu::always_inline]] inline void emit_started() noexcept
{
    count_in_flight(1);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

[[gnu::always_inline]] inline void emit_done() noexcept
{
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    count_in_flight(-1);
}

inline void commit(Record r) noexcept
{
    __atomic_store_n(&r.hdr->word0, r.word0 | ZTR_REC_COMMITTED, __ATOMIC_RELEASE);
    emit_done();
}

// The record whose payload begins at `payload` (from ztrace_emit_reserve).
inline Record record_of(void *payload) noexcept
{
    auto *p = static_cast<unsigned char *>(payload);
    auto *hdr = reinterpret_cast<ztr_record_header *>(p - sizeof(ztr_record_header));
    return {hdr, p, hdr->word0};
}

// Tests that interrupt an emit between its reservation and its record build
// the recorder with ZTR_AFTER_RESERVE naming a function of theirs, called
// there with the word offset in the chunk just past the record.
#ifdef ZTR_AFTER_RESERVE
void ZTR_AFTER_RESERVE(uint32_t end) noexcept;
#endif

// Stores fast_now() at `to`, the time field of a record being written: on
// x86-64 the counter's two halves as the instruction gives them.
[[gnu::always_inline]] inline void store_fast_time(unsigned char *to) noexcept
{
#if defined(__x86_64__)
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    memcpy(to, &lo, 4);
    memcpy(to + 4, &hi, 4);
#else
    uint64_t t = fast_now();
    memcpy(to, &t, 8);
#endif
}

template <bool kFastClock>
[[gnu::always_inline]] inline Record fill_record(ztr_chunk_header *chunk, unsigned char *at, uint32_t bytes,
                                                uint32_t kind, uint16_t slot, uint16_t index, uint16_t module,
                                                uint32_t level) noexcept
{
    auto *rec = reinterpret_cast<ztr_record_header *>(at);
#ifdef ZTR_AFTER_RESERVE
    ZTR_AFTER_RESERVE(static_cast<uint32_t>(at - reinterpret_cast<unsigned char *>(chunk)) / 4 + bytes / 4);
#endif
    // Counted as it is reserved, so that reusing the chunk knows what it loses
    // without reading the chunk back.
    count_record(chunk);
    uint32_t word0 = bytes | kind << ZTR_REC_KIND_SHIFT;
    __atomic_store_n(&rec->word0, word0, __ATOMIC_RELAXED);
    // The length is the record's first store (a compiler barrier; a signal
    // handler sees its own thread's stores in order): an emit that never
    // finishes leaves either nothing, which readers skip as zero words, or a
    // record they can step over.
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    rec->catalogue = slot;
    rec->index = index;
    if constexpr (kFastClock)
        store_fast_time(at + offsetof(ztr_record_header, time));
    else
        rec->time = now();
    rec->module = module;
    rec->indent = t_thread.scope.indent;
    // rec->reserved is zero: a chunk is cleared when it is claimed.
    rec->level = level;
    t_thread.scope.last_module = module;
    t_thread.scope.last_level = level;
    return {rec, at + sizeof(ztr_record_header), word0};
}

// The common case of begin(), inline: recording is on, the catalogue is the
// thread's last one and the record fits in the thread's chunk. Otherwise an
// empty Record, and `*slow` says whether begin_slow() must decide (the level
// alone is decided here). Kept apart so that an emit can call the general path
// as a tail call, leaving its common case free of register saves.
[[gnu::always_inline]] inline Record begin_fast(const void *catalogue, uint16_t index, uint16_t module, uint32_t level,
                                                size_t payload, uint32_t kind, bool *slow) noexcept
{
    ThreadState &t = t_thread;
    uint64_t last = __atomic_load_n(&t.last_catalogue, __ATOMIC_RELAXED);
    *slow = true;
    // The thread keeps a catalogue only once it has found the recorder ready
    // and its clock settled (begin_slow()): the Live page exists then, and
    // this thread has seen its state, so relaxed loads suffice. The phase is
    // still looked at: a forked child finds its Live page wiped.
    if (last >> 16 != reinterpret_cast<uintptr_t>(catalogue)) [[unlikely]]
        return {};
    const Live *l = g_live.load(std::memory_order_relaxed);
    if (l->phase.load(std::memory_order_relaxed) != kReady) [[unlikely]]
        return {};
    unsigned char *base = l->state.base;
    // One load decides: a level at most the module's records; one above it
    // does not, unless another process changed the level, which sets a flag
    // above the level's byte and leaves the noting of it to begin_slow().
    uint32_t allowed = load_relaxed(reinterpret_cast<const uint32_t *>(base + ZTR_OFF_LEVELS) + module % ZTR_LEVEL_WORDS);
    if (allowed - (level >> 24) > 7u) [[unlikely]] {
        *slow = allowed > ZTR_LEVEL_MASK;
        return {};
    }
    uint32_t bytes = static_cast<uint32_t>(record_size(payload));
    uint32_t words = bytes / 4;
    if (bytes > ZTR_RECORD_MAX) [[unlikely]]
        return {};
    emit_started();
    uint32_t cur = thread_add(&t.cursor, words);
    uint32_t off = cur & 0xffffu;
    // Without a chunk the offset is a full chunk's (kNoChunk).
    if (off > kChunkWords - words) [[unlikely]] {
        emit_done();
        return {};
    }
    // Chunk (cur >> 16) - 1; chunks follow the header. (Shifted, then offset:
    // the compiler folds the offset into the addresses then.)
    static_assert(ZTR_CHUNK_SIZE == 1u << 14);
    unsigned char *chunk = base + (static_cast<size_t>(cur >> 16) << 14) + (ZTR_HEADER_SIZE - ZTR_CHUNK_SIZE);
    *slow = false;
    return fill_record<true>(reinterpret_cast<ztr_chunk_header *>(chunk), chunk + off * 4, bytes, kind,
                             static_cast<uint16_t>(last), index, module, level);
}

[[gnu::always_inline]] inline Record begin(const void *catalogue, uint16_t index, uint16_t module, uint32_t level, size_t payload,
                    uint32_t kind) noexcept
{
    bool slow = false;
    Record r = begin_fast(catalogue, index, module, level, payload, kind, &slow);
    return slow ? begin_slow(catalogue, index, module, level, payload, kind) : r;
}

// The file's level words (see ztr_file.h).
inline uint32_t *level_words(const State *s) noexcept
{
    return reinterpret_cast<uint32_t *>(s->base + ZTR_OFF_LEVELS);
}
// The starting level of the modules that ZTRACE_LEVEL does not name.
unsigned default_level() noexcept;
// Gives every level word the starting level, in a new file.
void init_levels(State *s) noexcept;
// Sets the starting level of module `id`, registered as `name`, before its
// name is published.
void start_module_level(State *s, uint16_t id, const char *name) noexcept;
// The level of `module`, first recording a change that another process made
// to it, if there is one not yet recorded.
uint32_t module_level_noting(State *s, uint16_t module) noexcept;
// Whether some module records messages of `level` (0-7).
int any_module_records(State *s, uint32_t level) noexcept;

// Catalogue slot of a catalogue digest address, registering it on first sight.
// *settled is false while the file that holds the catalogue is still to be
// looked up (a later call looks again): the thread must not keep the slot
// as its last catalogue meanwhile.
uint16_t catalogue_slot(State *s, const void *catalogue, bool *settled) noexcept;
constexpr uint16_t kNoCatalogue = ZTR_NO_CATALOGUE;

// Copies the catalogue sections of recorded object `object` (slot + 1) from
// its ELF file into the file's copy area, once per object. The file must have
// the build id recorded for the object, so that a file replaced since it was
// loaded is not copied in its place. False when the file could not be opened
// for want of a descriptor: a later message tries again.
bool copy_catalogues(State *s, uint32_t object) noexcept;

// Async-signal-safe helpers.
size_t format_u64(char *out, uint64_t v, unsigned base) noexcept; // no terminator
size_t bounded_copy(char *dst, size_t cap, const char *src) noexcept; // always terminates

// Names in the file's tables are written by one thread and read by others: the
// first byte is stored last, with release, and a reader that sees it non-zero
// (with acquire) sees the whole name. An empty name is never published.
void publish_name(char *dst, size_t cap, const char *src) noexcept;
inline bool name_published(const char *name) noexcept
{
    return __atomic_load_n(name, __ATOMIC_ACQUIRE) != '\0';
}

} // namespace ztr

#endif
