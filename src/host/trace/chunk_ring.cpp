// The chunk ring: each thread records into a chunk of its own, claimed from
// the file in claim order; once every chunk has been used, a claim reuses the
// oldest one that no live thread owns (or the thread's own oldest, still in
// its processor's cache), counting the records it overwrites.
//
// Async-signal-safe: claims are atomics on the mapped file, tgkill and prctl.
#include "chunk_ring.h"

#include "clock.h"
#include "helpers.h"
#include "recorder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ztr {
namespace {

// Rounds a part being reserved by another thread is waited for. Bounded: the
// one reserving it may be the code that a signal handler interrupted.
constexpr unsigned kReserveWaitRounds = 10000;

constexpr uint32_t kReserving = 1, kReserved = 2; // 0: not reserved

// Reserves part i of a table of two-bit states, `len` bytes at `off` of the
// file; true once it is reserved, *made when this call reserved it.
bool reserve_part(uint32_t *states, uint32_t i, int fd, size_t off, size_t len, bool *made = nullptr) noexcept
{
    uint32_t *word = &states[i / 16];
    unsigned shift = i % 16 * 2;
    uint32_t v = atomic_load(word);
    for (unsigned waited = 0;;) {
        uint32_t state = v >> shift & 3u;
        if (state == kReserved)
            return true;
        if (state == kReserving) {
            if (++waited > kReserveWaitRounds)
                return false;
            sched_yield();
            v = atomic_load(word);
            continue;
        }
        if (__atomic_compare_exchange_n(word, &v, v | kReserving << shift, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            break;
    }
    bool ok = reserve_blocks(fd, off, len);
    if (made)
        *made = ok;
    if (ok)
        __atomic_fetch_add(word, (kReserved - kReserving) << shift, __ATOMIC_RELEASE);
    else
        __atomic_fetch_sub(word, kReserving << shift, __ATOMIC_RELEASE);
    return ok;
}

// Whether chunk i may be touched, reserving it on first use; *fresh when it
// was reserved just now, and so holds nothing but zeros. Once a chunk could
// not be reserved (a full file system, a quota), no more are tried: claims
// keep to the chunks already reserved.
bool chunk_usable(State *s, uint32_t i, bool *fresh) noexcept
{
    Space *space = s->space;
    *fresh = false;
    if ((atomic_load(&space->chunks[i / 16]) >> (i % 16 * 2) & 3u) == kReserved)
        return true;
    if (atomic_load(&space->refused, __ATOMIC_RELAXED) != 0)
        return false;
    if (reserve_part(space->chunks, i, s->fd, ZTR_HEADER_SIZE + static_cast<size_t>(i) * ZTR_CHUNK_SIZE,
                     ZTR_CHUNK_SIZE, fresh))
        return true;
    atomic_store(&space->refused, 1u, __ATOMIC_RELAXED);
    return false;
}

ztr_chunk_header *chunk_at(const State *s, uint32_t i) noexcept
{
    return reinterpret_cast<ztr_chunk_header *>(chunk_base(s, i));
}

bool thread_gone(uint32_t pid, uint32_t tid) noexcept
{
    return syscall(SYS_tgkill, pid, tid, 0) == -1 && errno == ESRCH;
}

// The chunk's seq and lost as one word (seq in the low half).
uint64_t *chunk_state(ztr_chunk_header *c) noexcept
{
    return reinterpret_cast<uint64_t *>(reinterpret_cast<unsigned char *>(c) + offsetof(ztr_chunk_header, seq));
}

// How far ahead of its turn a chunk may be reused: a claim takes its thread's
// oldest chunk instead of the one whose turn it is once that chunk was claimed
// kReuseWindow claims short of a file's worth ago, so that a thread rewrites
// memory still in its processor's cache rather than pull a chunk out of
// another processor's. A quarter of the file at most.
constexpr uint32_t kReuseWindow = 16;

uint32_t reuse_window(const State *s) noexcept
{
    return s->chunk_count / 4 < kReuseWindow ? s->chunk_count / 4 : kReuseWindow;
}

// Whether a chunk whose seq is `v` may be reused by claim `seq`: it is unused,
// or it was claimed at least a file's worth of claims ago, less the window.
bool due(const State *s, uint32_t v, uint32_t seq) noexcept
{
    return v == 0 || static_cast<int32_t>(seq - (v - 1)) >= static_cast<int32_t>(s->chunk_count - reuse_window(s));
}

// How often a thread's name is read again as it claims chunks: a system call
// per claim would cost a busy thread more than a nanosecond per message.
constexpr uint64_t kNameReadNs = 10'000'000;

// Gives the chunk its thread's name: read when the thread claims its first
// chunk, and again on a claim at least kNameReadNs after the last read, so that
// a thread that names itself later has that name in its next chunks.
void name_chunk(ThreadState &th, ztr_chunk_header *c) noexcept
{
    uint64_t now = c->base_mono_ns;
    if (th.name_read_ns == 0 || now - th.name_read_ns >= kNameReadNs || now < th.name_read_ns) {
        // PR_GET_NAME writes at most 16 bytes, terminated.
        if (prctl(PR_GET_NAME, th.name, 0, 0, 0) != 0)
            th.name[0] = '\0';
        th.name_read_ns = now ? now : 1;
    }
    memcpy(c->thread_name, th.name, sizeof c->thread_name);
    c->thread_name[sizeof c->thread_name - 1] = '\0';
}

// Makes chunk i the calling thread's, as claim `seq`, if no live thread owns it
// and (when asked) it is due; its old records are counted lost and cleared.
bool take_chunk(State *s, ThreadState &th, uint32_t i, uint32_t seq, bool only_if_due) noexcept
{
    bool fresh = false;
    if (!chunk_usable(s, i, &fresh))
        return false;
    ztr_file_header *h = s->hdr;
    ztr_chunk_header *c = chunk_at(s, i);
    uint64_t *word = chunk_state(c);
    // A first look spares the owner's test, a system call, on chunks not due.
    if (only_if_due && !due(s, static_cast<uint32_t>(atomic_load(word, __ATOMIC_RELAXED)), seq))
        return false;
    uint32_t owner = atomic_load(&c->owner);
    if (owner != 0 && (owner == th.tid || !thread_gone(s->pid, owner)))
        return false;
    if (!atomic_cas(&c->owner, owner, th.tid))
        return false;
    uint64_t old = atomic_load(word);
    // What the chunk holds decides, never the claim's number: a claim that
    // was held up between taking its number and the chunk may find the chunk
    // filled by a later claim meanwhile.
    if (only_if_due && !due(s, static_cast<uint32_t>(old), seq)) {
        atomic_store(&c->owner, 0u);
        return false;
    }
    uint32_t lost = static_cast<uint32_t>(old >> 32);
    // A chunk whose seq is 0 is unused, or was being cleared by a claimer that
    // died, its loss already counted.
    if (static_cast<uint32_t>(old) != 0) {
        uint32_t n = atomic_load(&c->records);
        lost = lost + n < lost ? UINT32_MAX : lost + n;
    }
    atomic_store(word, uint64_t{lost} << 32);
    // A chunk reserved just now is all zeros already: clearing it would page in
    // the whole chunk where its first records need one page.
    if (!fresh)
        memset(reinterpret_cast<unsigned char *>(c) + sizeof *c, 0, ZTR_CHUNK_SIZE - sizeof *c);
    // Other threads' claims read the thread id while following their chains.
    atomic_store(&c->tid, th.tid, __ATOMIC_RELAXED);
    c->records = 0;
    // The chunk's own time base keeps long traces free of calibration
    // drift; a base that could not be read cleanly falls back to the file's.
    if (!time_pair(&c->base_time, &c->base_mono_ns)) {
        c->base_time = h->base_time;
        c->base_mono_ns = h->base_mono_ns;
    }
    name_chunk(th, c);
    atomic_store(word, uint64_t{lost} << 32 | (seq + 1));
    return true;
}

// A chunk and the claim that took it: (seq + 1) << 32 | chunk index.
constexpr uint64_t claim_ref(uint32_t seq, uint32_t i) noexcept
{
    return uint64_t{seq + 1} << 32 | i;
}
constexpr uint32_t ref_chunk(uint64_t ref) noexcept { return static_cast<uint32_t>(ref); }
constexpr uint32_t ref_seq(uint64_t ref) noexcept { return static_cast<uint32_t>(ref >> 32); } // seq + 1

// Whether the chunk of `ref` still holds the calling thread's records of that
// claim. Links are hints, written and read without ordering; this decides.
bool still_own(const State *s, const ThreadState &th, uint64_t ref) noexcept
{
    if (ref == 0 || ref_chunk(ref) >= s->chunk_count)
        return false;
    ztr_chunk_header *c = chunk_at(s, ref_chunk(ref));
    return atomic_load(&c->seq, __ATOMIC_RELAXED) == ref_seq(ref) && atomic_load(&c->tid, __ATOMIC_RELAXED) == th.tid;
}

// The thread's oldest chunk that still holds its records, stepping over a few
// that other threads have taken over since; 0 when the chain is lost, and it
// starts again from the thread's next claim.
uint64_t oldest_own(const State *s, ThreadState &th) noexcept
{
    for (int step = 0; step < 4 && th.oldest != 0; ++step) {
        if (still_own(s, th, th.oldest))
            return th.oldest;
        uint64_t next = __atomic_load_n(&s->links[ref_chunk(th.oldest) % s->chunk_count].next, __ATOMIC_RELAXED);
        // Claims only move forward: a link back is one its chunk's new writer left.
        th.oldest = static_cast<int32_t>(ref_seq(next) - ref_seq(th.oldest)) > 0 ? next : 0;
    }
    th.oldest = 0;
    return 0;
}

// Appends claim `seq` of chunk i to the calling thread's chain.
void chain_claim(State *s, ThreadState &th, uint32_t i, uint32_t seq) noexcept
{
    uint64_t ref = claim_ref(seq, i);
    if (th.newest != 0)
        __atomic_store_n(&s->links[ref_chunk(th.newest) % s->chunk_count].next, ref, __ATOMIC_RELAXED);
    th.newest = ref;
    if (th.oldest == 0)
        th.oldest = ref;
}

// Claim `seq` for the calling thread: its oldest chunk if that is due, else
// the chunk whose turn it is; -1 if that is not free.
int32_t claim_once(State *s, ThreadState &th, uint32_t seq, bool only_if_due) noexcept
{
    uint32_t i = seq % s->chunk_count;
    // Until the file has been filled once, every claim takes an unused chunk.
    uint64_t own = seq >= s->chunk_count ? oldest_own(s, th) : 0;
    if (own != 0 && due(s, ref_seq(own), seq)) {
        uint32_t j = ref_chunk(own);
        uint64_t after = __atomic_load_n(&s->links[j].next, __ATOMIC_RELAXED);
        if (take_chunk(s, th, j, seq, true)) {
            th.oldest = after;
            chain_claim(s, th, j, seq);
            return static_cast<int32_t>(j);
        }
    }
    if (!take_chunk(s, th, i, seq, only_if_due))
        return -1;
    chain_claim(s, th, i, seq);
    return static_cast<int32_t>(i);
}

// Takes the calling thread's oldest chunk when it is due, else the next chunk
// in claim order that no live thread owns; -1 if none is free.
int32_t claim_chunk(State *s, ThreadState &th) noexcept
{
    if (th.tid == 0)
        th.tid = current_tid();
    uint32_t window = reuse_window(s);
    for (uint32_t tries = 0; tries < s->chunk_count; ++tries) {
        // A chunk taken ahead of its turn by its own thread is passed over a
        // few times, then reused like any other: a file whose free chunks are
        // all recent still records.
        int32_t got = claim_once(s, th, atomic_add(&s->hdr->next_chunk_seq, 1u), tries < window);
        if (got >= 0)
            return got;
    }
    return -1;
}

void release_chunk(State *s, uint32_t i) noexcept
{
    atomic_store(&chunk_at(s, i)->owner, 0u);
}

// The calling thread leaves chunk i for another. While an emit of its own is
// in flight besides the caller's (the caller is a signal handler's emit, or
// comes between a reservation and its commit), that emit may still write
// into i: released then, another thread could take the chunk and clear it,
// and the interrupted record would land among that thread's. The chunk stays
// the thread's until its next emit that interrupted nothing, which the
// thread's catalogue, forgotten here, sends through begin_slow(). Where all
// places are taken the chunk stays the thread's until the thread ends.
void leave_chunk(State *s, ThreadState &th, uint32_t i) noexcept
{
    if (atomic_load(&th.in_flight, __ATOMIC_RELAXED) <= 1) {
        release_chunk(s, i);
        return;
    }
    for (uint32_t &held : th.held)
        if (atomic_load(&held, __ATOMIC_RELAXED) == 0 && atomic_cas(&held, 0u, i + 1))
            break;
    __atomic_store_n(&th.last_catalogue, kNoCatalogueKept, __ATOMIC_RELAXED);
}

// Releases the chunks that the calling thread held for emits it interrupted;
// none of them is in flight now. A signal handler that interrupts this only
// ever adds to the places (it is an emit in flight over ours).
void release_held(State *s, ThreadState &th) noexcept
{
    for (uint32_t &held : th.held)
        if (atomic_load(&held, __ATOMIC_RELAXED) != 0)
            if (uint32_t v = __atomic_exchange_n(&held, 0u, __ATOMIC_RELAXED); v != 0 && v <= s->chunk_count)
                release_chunk(s, v - 1);
}

void drop(State *s) noexcept
{
    atomic_add(&s->hdr->dropped, 1u);
}

// Without fallocate the blocks are written out: in a sparse file, a record
// that reaches a block a full disk cannot give ends the process with SIGBUS.
// The zeros are one small buffer on the stack, given many times over: a
// chunk's worth of zeros kept in the library would spread its other data
// over more pages, each a page fault at set-up. Not inlined, so that the
// fallocate path's frame stays small.
[[gnu::noinline]] bool write_zeros(int fd, size_t off, size_t len) noexcept
{
    constexpr size_t kPiece = 1024, kPieces = 16;
    unsigned char zeros[kPiece] = {};
    struct iovec iov[kPieces];
    for (size_t at = 0; at < len;) {
        int n = 0;
        for (size_t put = 0; put < len - at && n < static_cast<int>(kPieces); ++n) {
            size_t piece = len - at - put < kPiece ? len - at - put : kPiece;
            iov[n] = {zeros, piece};
            put += piece;
        }
        ssize_t w = pwritev(fd, iov, n, static_cast<off_t>(off + at));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        at += static_cast<size_t>(w);
    }
    return true;
}

} // namespace

bool reserve_blocks(int fd, size_t off, size_t len) noexcept
{
    if (fallocate(fd, 0, static_cast<off_t>(off), static_cast<off_t>(len)) == 0)
        return true;
    return (errno == EOPNOTSUPP || errno == ENOSYS) && write_zeros(fd, off, len);
}

constinit uint32_t g_header_pages[(kHeaderPages + 15) / 16] = {};

bool header_readable(const State *, size_t off) noexcept
{
    return page_reserved(off / ZTR_HEADER_PAGE);
}

bool reserve_header(State *s, size_t off, size_t len) noexcept
{
    for (size_t page = off / ZTR_HEADER_PAGE; page <= (off + len - 1) / ZTR_HEADER_PAGE; ++page)
        if (!reserve_part(g_header_pages, static_cast<uint32_t>(page), s->fd, page * ZTR_HEADER_PAGE,
                          ZTR_HEADER_PAGE))
            return false;
    return true;
}

Record begin_slow(const void *catalogue, uint16_t index, uint16_t module, uint32_t level, size_t payload,
                  uint32_t kind) noexcept
{
    KeepErrno keep;
    State *s = state(true);
    if (!s)
        return {};
    refine_clock(s->hdr, &s->refine_at);
    // A level change's own record is kept whatever the module's level.
    if (kind != ZTR_KIND_LEVEL && (level >> 24) > module_level_noting(s, module))
        return {};
    size_t bytes = record_size(payload);
    if (bytes > ZTR_RECORD_MAX) {
        drop(s);
        return {};
    }
    ThreadState &th = t_thread;
    uint16_t slot = kNoCatalogue;
    uint64_t last = __atomic_load_n(&th.last_catalogue, __ATOMIC_RELAXED);
    uint64_t address = reinterpret_cast<uintptr_t>(catalogue);
    if (catalogue && last >> 16 == address) {
        slot = static_cast<uint16_t>(last);
    } else if (catalogue) {
        bool settled = true;
        slot = catalogue_slot(s, catalogue, &settled);
        // Kept for the inline path, which takes its time from the counter
        // only once the clock is settled.
        __atomic_store_n(&th.last_catalogue, settled && fast_clock() ? address << 16 | slot : kNoCatalogueKept,
                         __ATOMIC_RELAXED);
    }
    uint32_t words = static_cast<uint32_t>(bytes / 4);
    emit_started();
    if (atomic_load(&th.in_flight, __ATOMIC_RELAXED) == 1)
        release_held(s, th);
    // A handful of rounds: a signal handler may replace the chunk between our
    // reservation and our claim; each round either succeeds or sees that.
    for (int round = 0; round < 4; ++round) {
        uint32_t cur = thread_add(&th.cursor, words);
        uint32_t chunk = cur >> 16;
        uint32_t off = cur & 0xffffu;
        ztr_chunk_header *c = nullptr;
        if (chunk != 0 && off + words <= kChunkWords) {
            c = chunk_at(s, chunk - 1);
        } else {
            int32_t fresh = claim_chunk(s, th);
            if (fresh < 0) {
                // Takes back what this emit reserved (and the inline path's
                // try before it): a thread that keeps finding no chunk must
                // not carry its offset over into the chunk bits, and on into
                // another thread's chunk. A signal handler's claim meanwhile
                // wins.
                atomic_cas(&th.cursor, cur + words, chunk << 16 | kChunkWords);
                break;
            }
            uint32_t next = (static_cast<uint32_t>(fresh) + 1) << 16 | (kFirstRecordWord + words);
            if (!atomic_cas(&th.cursor, cur + words, next)) {
                release_chunk(s, static_cast<uint32_t>(fresh));
                continue;
            }
            if (chunk != 0)
                leave_chunk(s, th, chunk - 1);
            c = chunk_at(s, static_cast<uint32_t>(fresh));
            off = kFirstRecordWord;
        }
        unsigned char *at = reinterpret_cast<unsigned char *>(c) + off * 4;
        return fill_record<false>(c, at, static_cast<uint32_t>(bytes), kind, slot, index, module, level);
    }
    emit_done();
    drop(s);
    return {};
}

} // namespace ztr
