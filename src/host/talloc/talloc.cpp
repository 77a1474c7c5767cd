// The tracked allocator: malloc with a header that names the block's call
// site, type and owner; live lists per thread for the exit report, and
// per-owner counts.
#include <zorvo/talloc.h>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// ---- Locks --------------------------------------------------------------

class Mutex { // pthread's, which a fork handler may hold and release
public:
    void lock() noexcept { pthread_mutex_lock(&m_); }
    void unlock() noexcept { pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};

// A lock that is free nearly always: one atomic exchange to take it.
class SpinLock {
public:
    void lock() noexcept
    {
        while (held_.exchange(true, std::memory_order_acquire))
            while (held_.load(std::memory_order_relaxed))
                sched_yield();
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

template <class Lock>
class Guard {
public:
    explicit Guard(Lock &l) noexcept : l_(l) { l_.lock(); }
    ~Guard() { l_.unlock(); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    Lock &l_;
};

// The allocation path's small steps, inlined into it.
#define HOT_PATH [[gnu::always_inline]] inline

// Labels whose live counts each arena keeps (under its lock, so that
// threads do not contend on a shared counter); later ones share one.
constexpr uint32_t kArenaLabels = 64;

// ---- Blocks and live lists ---------------------------------------------
//
// Live blocks are kept in lists of their own per thread (arenas), so that
// threads allocating at once never meet on a lock: a thread takes its arena's
// lock, which only a thread freeing one of its blocks, the exit report or a
// fork ever contends. A block remembers its arena and goes back to that list
// whichever thread frees it. An exited thread's arena, with its blocks, is
// taken over by the next new thread.

constexpr uint32_t kMagicLive = 0x7a7a110cu;
constexpr uint32_t kMagicFreed = 0xdeadf7eeu;

struct alignas(alignof(std::max_align_t)) Header {
    Header *prev;
    Header *next;
    uint64_t site;
    size_t size;
    uint32_t type;
    uint32_t owner;
    uint32_t magic;
    uint32_t arena;
};
static_assert(sizeof(Header) % alignof(std::max_align_t) == 0, "blocks must keep max_align_t alignment");

// A few freed blocks of middling size stay with their arena for its next
// allocations: the C library serves such sizes from its sorted bins (and
// merges its fast bins first), slowly, while a program that makes and drops
// one such block again and again (an option table, a message buffer) needs
// it back at once. Smaller blocks are the C library's per-thread cache's own
// business; larger ones are rare. AddressSanitizer gets every block back, to
// keep its reports of a use after free.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kCachedBlocks = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr uint32_t kCachedBlocks = 0;
#else
constexpr uint32_t kCachedBlocks = 4;
#endif
#else
constexpr uint32_t kCachedBlocks = 4;
#endif
constexpr size_t kCacheMinBlock = 512;  // with the header
constexpr size_t kCacheMaxBlock = 4096; // what a block may hold, header included

struct alignas(64) Arena { // cache lines of its own: threads do not share one
    SpinLock lock;
    std::atomic<bool> taken{false}; // a live thread allocates here
    Header *live = nullptr;         // under lock
    // Freed blocks kept for reuse, marked freed; their size field holds what
    // the block can hold, header included. Under lock.
    Header *cached[kCachedBlocks ? kCachedBlocks : 1] = {};
    // Live blocks of this list by owner label; written under lock, read by
    // tracked_alloc_live without it.
    std::atomic<size_t> owned[kArenaLabels] = {};
};

// Beyond this many threads at once, new threads share arenas.
constexpr uint32_t kArenas = 128;
// ---- Labels -------------------------------------------------------------
//
// Labels are interned once per process; identifiers (1 and up) index a table
// of chunks that never move, so a label can be read without the lock once its
// identifier is known. Identifier 0 is the catch-all used when the table is
// full or a name cannot be copied.

struct Label {
    const char *name = nullptr;
    uint32_t id = 0;
    Label *next_in_bucket = nullptr;
    // Live blocks owned under this label, for identifiers from kArenaLabels
    // on; below, each arena counts its own.
    std::atomic<size_t> live{0};
};

// A process has a handful of labels: small chunks and few buckets keep the
// pages it touches for them few; the table still holds 65536.
constexpr uint32_t kChunkSize = 32;
constexpr uint32_t kMaxChunks = 2048;
constexpr uint32_t kBuckets = 256;

// The allocator's state. What a process with one thread and a handful of
// labels writes, the hook registration, the arena count and key, the label
// lock, count and buckets, the first chunk of labels and the first arena,
// lies in one page.
struct alignas(4096) Tables {
    std::atomic<int> hooks{0};              // see install_hooks
    std::atomic<uint32_t> arena_count{0};   // arenas ever handed out
    pthread_key_t arena_key = 0;            // gives an ended thread's arena back
    bool arena_key_made = false;
    pthread_once_t arena_key_once = PTHREAD_ONCE_INIT;
    Mutex label_mutex;
    uint32_t label_count = 0; // under label_mutex
    Label *buckets[kBuckets] = {};
    Label first_chunk[kChunkSize];
    Arena arenas[kArenas];
    // Chunks after the first, allocated as labels come.
    std::atomic<Label *> chunks[kMaxChunks - 1] = {};
};
static_assert(offsetof(Tables, arenas) + sizeof(Arena) <= 4096, "the first arena in the first page");
constinit Tables g_tables;
// Named by label_name. The allocator keeps no initialised writable data:
// where such data ends inside a page, the loader zero-fills the rest of the
// page for the zero-initialised data after it, and so writes that page in
// every process.
constinit Label g_overflow_label;

const char *label_text(const char *name) noexcept
{
    return name ? name : "(null)";
}

Label *label_of(uint32_t id) noexcept;

// What the exit report names a label by.
const char *label_name(uint32_t id) noexcept
{
    const char *name = label_of(id)->name;
    return name ? name : "(other labels)";
}

Label *label_of(uint32_t id) noexcept
{
    if (id == 0)
        return &g_overflow_label;
    uint32_t i = id - 1;
    if (i < kChunkSize)
        return &g_tables.first_chunk[i];
    Label *chunk = g_tables.chunks[i / kChunkSize - 1].load(std::memory_order_acquire);
    return chunk ? &chunk[i % kChunkSize] : &g_overflow_label;
}

// The label named `name`, or null; the caller holds g_tables.label_mutex.
Label *find_label_locked(const char *name, uint32_t bucket) noexcept
{
    for (Label *l = g_tables.buckets[bucket]; l; l = l->next_in_bucket)
        if (strcmp(l->name, name) == 0)
            return l;
    return nullptr;
}

uint32_t bucket_of(const char *name) noexcept
{
    return tracked_site_hash(name) % kBuckets;
}

void install_hooks_once() noexcept;

uint32_t intern_slow(const char *name) noexcept
{
    uint32_t bucket = bucket_of(name);
    install_hooks_once();
    Guard<Mutex> lock(g_tables.label_mutex);
    if (Label *found = find_label_locked(name, bucket))
        return found->id;
    if (g_tables.label_count == kChunkSize * kMaxChunks)
        return 0;
    uint32_t i = g_tables.label_count;
    Label *chunk = g_tables.first_chunk;
    if (i >= kChunkSize) {
        std::atomic<Label *> &slot = g_tables.chunks[i / kChunkSize - 1];
        chunk = slot.load(std::memory_order_relaxed);
        if (!chunk) {
            chunk = static_cast<Label *>(malloc(kChunkSize * sizeof(Label)));
            if (!chunk)
                return 0;
            for (uint32_t k = 0; k < kChunkSize; ++k)
                new (&chunk[k]) Label;
            slot.store(chunk, std::memory_order_release);
        }
    }
    // The caller's text may not outlive it; the label does, to the exit report.
    char *copy = strdup(name);
    if (!copy)
        return 0;
    Label *l = &chunk[i % kChunkSize];
    l->name = copy;
    l->id = i + 1;
    l->next_in_bucket = g_tables.buckets[bucket];
    g_tables.buckets[bucket] = l;
    ++g_tables.label_count;
    return i + 1;
}

HOT_PATH uint32_t intern(const char *name, tracked_label_block *block) noexcept
{
    if (block && block->id != 0)
        return block->id;
    uint32_t id = intern_slow(label_text(name));
    if (block)
        block->id = id; // 0 stays 0: the lookup is retried next time
    return id;
}

constinit std::atomic<uint32_t> g_arena_shared{0};
// The calling thread's arena; initial-exec: read with one load, no call.
constinit thread_local Arena *t_arena __attribute__((tls_model("initial-exec"))) = nullptr;

HOT_PATH void link_locked(Arena &a, Header *h) noexcept
{
    h->prev = nullptr;
    h->next = a.live;
    if (a.live)
        a.live->prev = h;
    a.live = h;
}

HOT_PATH void unlink_locked(Arena &a, Header *h) noexcept
{
    if (h->prev)
        h->prev->next = h->next;
    else
        a.live = h->next;
    if (h->next)
        h->next->prev = h->prev;
}

// A cached block that holds `total` bytes without leaving more than half of
// itself unused, taken out of the cache; or null.
Header *take_cached_locked(Arena &a, size_t total) noexcept
{
    for (uint32_t i = 0; i < kCachedBlocks; ++i) {
        Header *h = a.cached[i];
        if (h && h->size >= total && h->size / 2 <= total) {
            a.cached[i] = nullptr;
            return h;
        }
    }
    return nullptr;
}

// Keeps a freed block of `capacity` bytes in the cache if there is room.
bool cache_locked(Arena &a, Header *h, size_t capacity) noexcept
{
    for (uint32_t i = 0; i < kCachedBlocks; ++i) {
        if (!a.cached[i]) {
            h->size = capacity;
            a.cached[i] = h;
            return true;
        }
    }
    return false;
}

// Whether a block of `total` bytes, header included, is of a size the cache keeps.
bool cacheable(size_t total) noexcept
{
    return kCachedBlocks > 0 && total >= kCacheMinBlock && total <= kCacheMaxBlock;
}

// Counts a block of `owner` in or out of the arena whose lock is held.
HOT_PATH void count_locked(Arena &a, uint32_t owner, bool in) noexcept
{
    if (owner < kArenaLabels) {
        size_t n = a.owned[owner].load(std::memory_order_relaxed);
        a.owned[owner].store(in ? n + 1 : n - 1, std::memory_order_relaxed);
    } else if (in) {
        label_of(owner)->live.fetch_add(1, std::memory_order_relaxed);
    } else {
        label_of(owner)->live.fetch_sub(1, std::memory_order_relaxed);
    }
}

uint32_t index_of(const Arena *a) noexcept
{
    return static_cast<uint32_t>(a - g_tables.arenas);
}

// Arenas in use by threads are given back when the thread ends, through
// g_tables.arena_key.
void release_arena(void *arena) noexcept
{
    // Allocations made by later thread-exit code take an arena again.
    t_arena = nullptr;
    static_cast<Arena *>(arena)->taken.store(false, std::memory_order_release);
}

void make_arena_key() noexcept
{
    if (pthread_key_create(&g_tables.arena_key, release_arena) != 0)
        return; // no key: arenas of ended threads stay taken
    g_tables.arena_key_made = true;
}

Arena &take_arena() noexcept
{
    pthread_once(&g_tables.arena_key_once, make_arena_key);
    Arena *a = nullptr;
    uint32_t count = g_tables.arena_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count && !a; ++i) {
        bool expected = false;
        if (g_tables.arenas[i].taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
            a = &g_tables.arenas[i];
    }
    while (!a) {
        if (count < kArenas) {
            if (g_tables.arena_count.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
                // A thread that scanned the new count may have taken it first.
                bool expected = false;
                if (g_tables.arenas[count].taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
                    a = &g_tables.arenas[count];
                ++count;
            }
            continue;
        }
        // All taken: share one; every list operation is under its lock anyway.
        a = &g_tables.arenas[g_arena_shared.fetch_add(1, std::memory_order_relaxed) % kArenas];
        t_arena = a;
        return *a;
    }
    if (g_tables.arena_key_made)
        pthread_setspecific(g_tables.arena_key, a);
    t_arena = a;
    return *a;
}

HOT_PATH Arena &my_arena() noexcept
{
    Arena *a = t_arena;
    return a ? *a : take_arena();
}

// The first `count` arenas, locked in index order: every arena ever handed
// out for the report, all of them for a fork (one may be handed out while it
// goes on).
uint32_t lock_arenas(uint32_t count) noexcept
{
    for (uint32_t i = 0; i < count; ++i)
        g_tables.arenas[i].lock.lock();
    return count;
}

void unlock_arenas(uint32_t count) noexcept
{
    for (uint32_t i = count; i-- > 0;)
        g_tables.arenas[i].lock.unlock();
}

[[noreturn]] void die_bad_block(const void *p) noexcept
{
    char buf[128];
    int n = snprintf(buf, sizeof buf, "tracked_alloc: %p is not a live tracked block (freed twice, or not ours)\n", p);
    if (n > 0) {
        ssize_t ignored = write(STDERR_FILENO, buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
        (void)ignored;
    }
    abort();
}

HOT_PATH Header *header_of(void *block) noexcept
{
    Header *h = static_cast<Header *>(block) - 1;
    if (h->magic != kMagicLive || h->arena >= kArenas)
        die_bad_block(block);
    return h;
}

void *payload_of(Header *h) noexcept
{
    return h + 1;
}

bool total_size(size_t size, size_t *total) noexcept
{
    return !__builtin_add_overflow(size, sizeof(Header), total);
}

// ---- Injected failures --------------------------------------------------

constexpr uint64_t kNoFailures = UINT64_MAX;
// Successes left before allocations start failing, kNoFailures when disarmed;
// kept complemented, so that the disarmed state is zero-initialised data (see
// g_overflow_label).
constinit std::atomic<uint64_t> g_budget_complement{0};

HOT_PATH bool take_budget() noexcept
{
    uint64_t c = g_budget_complement.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t v = ~c;
        if (v == kNoFailures)
            return true;
        if (v == 0)
            return false;
        if (g_budget_complement.compare_exchange_weak(c, ~(v - 1), std::memory_order_relaxed))
            return true;
    }
}

// An allocation that took a success but then failed for real gives it back.
void give_back_budget() noexcept
{
    uint64_t c = g_budget_complement.load(std::memory_order_relaxed);
    while (~c != kNoFailures && !g_budget_complement.compare_exchange_weak(c, ~(~c + 1), std::memory_order_relaxed)) {
    }
}

// ---- Exit report and fork -----------------------------------------------

struct Entry {
    uint64_t site;
    uint32_t type;
    uint32_t owner;
    size_t size;
};

bool same_group(const Entry &a, const Entry &b) noexcept
{
    return a.site == b.site && a.type == b.type && a.owner == b.owner;
}

void print_group(const Entry &e, size_t count, size_t bytes) noexcept
{
    fprintf(stderr, "tracked_alloc: site %08x:%u type \"%s\" owner \"%s\" count %zu bytes %zu\n",
            static_cast<unsigned>(e.site >> 32), static_cast<unsigned>(e.site & 0xffffffffu),
            label_name(e.type), label_name(e.owner), count, bytes);
}

void report_at_exit() noexcept
{
    const char *env = getenv("TRACKED_ALLOC_REPORT");
    if (!env || !*env || strcmp(env, "0") == 0)
        return;
    uint32_t arenas = lock_arenas(g_tables.arena_count.load(std::memory_order_acquire));
    size_t n = 0, bytes = 0;
    for (uint32_t a = 0; a < arenas; ++a)
        for (Header *h = g_tables.arenas[a].live; h; h = h->next) {
            ++n;
            bytes += h->size;
        }
    fprintf(stderr, "tracked_alloc: %zu blocks (%zu bytes) live at exit\n", n, bytes);
    auto *entries = n ? static_cast<Entry *>(malloc(n * sizeof(Entry))) : nullptr;
    if (n && !entries) {
        // No memory to group them: one line per block.
        for (uint32_t a = 0; a < arenas; ++a)
            for (Header *h = g_tables.arenas[a].live; h; h = h->next)
                print_group(Entry{h->site, h->type, h->owner, h->size}, 1, h->size);
    }
    size_t i = 0;
    for (uint32_t a = 0; entries && a < arenas; ++a)
        for (Header *h = g_tables.arenas[a].live; h; h = h->next)
            entries[i++] = Entry{h->site, h->type, h->owner, h->size};
    unlock_arenas(arenas);
    if (!entries)
        return;
    std::sort(entries, entries + n, [](const Entry &a, const Entry &b) {
        if (a.site != b.site)
            return a.site < b.site;
        if (a.type != b.type)
            return a.type < b.type;
        return a.owner < b.owner;
    });
    for (size_t start = 0; start < n;) {
        size_t end = start, group_bytes = 0;
        for (; end < n && same_group(entries[start], entries[end]); ++end)
            group_bytes += entries[end].size;
        print_group(entries[start], end - start, group_bytes);
        start = end;
    }
    free(entries);
}

// A child forked while another thread held a lock would find it held forever.
// The count of arenas locked for the fork under way.
constinit uint32_t g_fork_arenas = 0;

void before_fork() noexcept
{
    g_tables.label_mutex.lock();
    g_fork_arenas = lock_arenas(kArenas);
}

void after_fork_parent() noexcept
{
    unlock_arenas(g_fork_arenas);
    g_tables.label_mutex.unlock();
}

// The child's only thread is the one that forked: the arenas of the others
// are free for the child's new threads, blocks and all.
void after_fork_child() noexcept
{
    for (uint32_t i = 0; i < g_fork_arenas; ++i)
        if (&g_tables.arenas[i] != t_arena)
            g_tables.arenas[i].taken.store(false, std::memory_order_relaxed);
    after_fork_parent();
}

// The fork handlers and the exit report are registered by the first call that
// would take a lock. State: 0 not yet, the registering process's pid while
// under way, kHooksDone after (g_tables.hooks).
constexpr int kHooksDone = -1;

// Before the first lock is taken: a fork while another thread holds one must
// find the fork handlers in place. Other threads wait for a registration under
// way (none of them holds a lock meanwhile). A child forked in the middle of
// it goes on: nobody held a lock of ours at that fork.
[[gnu::noinline]] void install_hooks() noexcept
{
    int state = g_tables.hooks.load(std::memory_order_acquire);
    if (state == kHooksDone)
        return;
    int me = static_cast<int>(getpid());
    if (state == 0 && g_tables.hooks.compare_exchange_strong(state, me, std::memory_order_acq_rel)) {
        pthread_atfork(before_fork, after_fork_parent, after_fork_child);
        atexit(report_at_exit);
        g_tables.hooks.store(kHooksDone, std::memory_order_release);
        return;
    }
    while (state == me) {
        sched_yield();
        state = g_tables.hooks.load(std::memory_order_acquire);
    }
    if (state != kHooksDone)
        g_tables.hooks.compare_exchange_strong(state, kHooksDone, std::memory_order_acq_rel);
}

void install_hooks_once() noexcept
{
    if (g_tables.hooks.load(std::memory_order_acquire) != kHooksDone)
        install_hooks();
}

// ---- Allocation ---------------------------------------------------------

uint64_t site_of(uint32_t hi, uint32_t lo) noexcept
{
    return static_cast<uint64_t>(hi) << 32 | lo;
}

HOT_PATH void label_block(Header *h, uint64_t site, uint32_t type, uint32_t owner, size_t size) noexcept
{
    h->site = site;
    h->type = type;
    h->owner = owner;
    h->size = size;
    h->magic = kMagicLive;
}

// Accounts a fresh block and returns its payload.
HOT_PATH void *adopt(Header *h, uint64_t site, uint32_t type, uint32_t owner, size_t size) noexcept
{
    install_hooks_once();
    Arena &a = my_arena();
    label_block(h, site, type, owner, size);
    h->arena = index_of(&a);
    {
        Guard<SpinLock> lock(a.lock);
        link_locked(a, h);
        count_locked(a, owner, true);
    }
    return payload_of(h);
}

// What an allocation needs before it reaches libc: its interned labels and
// one unit of the failure budget. False: the allocation fails.
HOT_PATH bool admit(const char *type, tracked_label_block *type_block, const char *owner, tracked_label_block *owner_block,
           uint32_t *type_id, uint32_t *owner_id) noexcept
{
    *type_id = intern(type, type_block);
    *owner_id = intern(owner, owner_block);
    return take_budget();
}

// malloc or calloc of `size` payload bytes.
HOT_PATH void *allocate(TRACKED_SITE_PARAMS, size_t size, bool zeroed) noexcept
{
    size_t total;
    uint32_t type_id, owner_id;
    if (!total_size(size, &total) || !admit(type, type_block, owner, owner_block, &type_id, &owner_id))
        return nullptr;
    if (cacheable(total)) {
        install_hooks_once();
        Arena &arena = my_arena();
        Header *h;
        {
            Guard<SpinLock> lock(arena.lock);
            h = take_cached_locked(arena, total);
            if (h) {
                label_block(h, site_of(site_hi, site_lo), type_id, owner_id, size);
                link_locked(arena, h);
                count_locked(arena, owner_id, true);
            }
        }
        if (h) {
            if (zeroed)
                memset(payload_of(h), 0, size);
            return payload_of(h);
        }
    }
    void *raw = zeroed ? calloc(1, total) : malloc(total);
    if (!raw) {
        give_back_budget();
        return nullptr;
    }
    return adopt(static_cast<Header *>(raw), site_of(site_hi, site_lo), type_id, owner_id, size);
}

} // namespace

extern "C" void *tracked_malloc(TRACKED_SITE_PARAMS, size_t size) noexcept
{
    return allocate(site_hi, site_lo, type, type_block, owner, owner_block, size, false);
}

extern "C" void *tracked_calloc(TRACKED_SITE_PARAMS, size_t count, size_t elsize) noexcept
{
    size_t size;
    if (__builtin_mul_overflow(count, elsize, &size))
        return nullptr;
    return allocate(site_hi, site_lo, type, type_block, owner, owner_block, size, true);
}

extern "C" void *tracked_realloc(TRACKED_SITE_PARAMS, void *old, size_t size) noexcept
{
    if (!old)
        return allocate(site_hi, site_lo, type, type_block, owner, owner_block, size, false);
    Header *h = header_of(old);
    size_t total;
    uint32_t type_id, owner_id;
    if (!total_size(size, &total) || !admit(type, type_block, owner, owner_block, &type_id, &owner_id))
        return nullptr;
    uint32_t old_owner = h->owner;
    Header *moved;
    {
        // The block may move: it leaves its list while libc resizes it, and
        // counts as freed, so that the old pointer is refused once it moved.
        // It stays in its arena, whichever thread resizes it.
        Arena &arena = g_tables.arenas[h->arena];
        Guard<SpinLock> lock(arena.lock);
        unlink_locked(arena, h);
        h->magic = kMagicFreed;
        moved = static_cast<Header *>(realloc(h, total));
        if (!moved) {
            h->magic = kMagicLive;
            link_locked(arena, h);
        } else {
            label_block(moved, site_of(site_hi, site_lo), type_id, owner_id, size);
            link_locked(arena, moved);
            if (owner_id != old_owner) {
                count_locked(arena, owner_id, true);
                count_locked(arena, old_owner, false);
            }
        }
    }
    if (!moved) {
        give_back_budget();
        return nullptr;
    }
    return payload_of(moved);
}

extern "C" char *tracked_strdup(TRACKED_SITE_PARAMS, const char *src) noexcept
{
    if (!src)
        return nullptr;
    size_t n = strlen(src) + 1;
    auto *copy = static_cast<char *>(allocate(site_hi, site_lo, type, type_block, owner, owner_block, n, false));
    if (copy)
        memcpy(copy, src, n);
    return copy;
}

extern "C" void tracked_free(void *block) noexcept
{
    if (!block)
        return;
    Header *h = header_of(block);
    size_t capacity = cacheable(h->size + sizeof(Header)) ? malloc_usable_size(h) : 0;
    bool kept = false;
    {
        Arena &a = g_tables.arenas[h->arena];
        Guard<SpinLock> lock(a.lock);
        unlink_locked(a, h);
        count_locked(a, h->owner, false);
        h->magic = kMagicFreed;
        kept = capacity && cache_locked(a, h, capacity);
    }
    if (!kept)
        free(h);
}

extern "C" void tracked_alloc_fail_after(unsigned n) noexcept
{
    g_budget_complement.store(~(n == UINT_MAX ? kNoFailures : uint64_t{n}), std::memory_order_relaxed);
}

extern "C" size_t tracked_alloc_live(const char *owner) noexcept
{
    const char *name = label_text(owner);
    uint32_t bucket = bucket_of(name);
    install_hooks_once();
    Guard<Mutex> lock(g_tables.label_mutex);
    Label *l = find_label_locked(name, bucket);
    if (!l)
        return 0;
    if (l->id >= kArenaLabels)
        return l->live.load(std::memory_order_relaxed);
    size_t n = 0;
    uint32_t arenas = g_tables.arena_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < arenas; ++i)
        n += g_tables.arenas[i].owned[l->id].load(std::memory_order_relaxed);
    return n;
}
