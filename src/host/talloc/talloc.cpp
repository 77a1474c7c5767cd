// The tracked allocator: malloc with a header that names the block's call
// site, type and owner; a live list for the exit report and per-owner counts.
#include <zorvo/talloc.h>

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
#include <mutex>
#include <new>

namespace {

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
    std::atomic<size_t> live{0}; // live blocks owned under this label
};

constexpr uint32_t kChunkSize = 256;
constexpr uint32_t kMaxChunks = 256; // up to 65536 distinct labels
constexpr uint32_t kBuckets = 1024;

constinit std::mutex g_label_mutex;
constinit std::atomic<Label *> g_chunks[kMaxChunks] = {};
constinit Label *g_buckets[kBuckets] = {};
constinit uint32_t g_label_count = 0; // under g_label_mutex
constinit Label g_overflow_label{"(other labels)", 0, nullptr, {0}};

const char *label_text(const char *name) noexcept
{
    return name ? name : "(null)";
}

Label *label_of(uint32_t id) noexcept
{
    if (id == 0)
        return &g_overflow_label;
    uint32_t i = id - 1;
    Label *chunk = g_chunks[i / kChunkSize].load(std::memory_order_acquire);
    return chunk ? &chunk[i % kChunkSize] : &g_overflow_label;
}

// The label named `name`, or null; the caller holds g_label_mutex.
Label *find_label_locked(const char *name, uint32_t bucket) noexcept
{
    for (Label *l = g_buckets[bucket]; l; l = l->next_in_bucket)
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
    std::lock_guard<std::mutex> lock(g_label_mutex);
    if (Label *found = find_label_locked(name, bucket))
        return found->id;
    if (g_label_count == kChunkSize * kMaxChunks)
        return 0;
    uint32_t i = g_label_count;
    Label *chunk = g_chunks[i / kChunkSize].load(std::memory_order_relaxed);
    if (!chunk) {
        chunk = new (std::nothrow) Label[kChunkSize];
        if (!chunk)
            return 0;
        g_chunks[i / kChunkSize].store(chunk, std::memory_order_release);
    }
    // The caller's text may not outlive it; the label does, to the exit report.
    char *copy = strdup(name);
    if (!copy)
        return 0;
    Label *l = &chunk[i % kChunkSize];
    l->name = copy;
    l->id = i + 1;
    l->next_in_bucket = g_buckets[bucket];
    g_buckets[bucket] = l;
    ++g_label_count;
    return i + 1;
}

uint32_t intern(const char *name, tracked_label_block *block) noexcept
{
    if (block && block->id != 0)
        return block->id;
    uint32_t id = intern_slow(label_text(name));
    if (block)
        block->id = id; // 0 stays 0: the lookup is retried next time
    return id;
}

// ---- Blocks -------------------------------------------------------------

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
};
static_assert(sizeof(Header) % alignof(std::max_align_t) == 0, "blocks must keep max_align_t alignment");

constinit std::mutex g_live_mutex;
constinit Header *g_live = nullptr; // under g_live_mutex

void link_locked(Header *h) noexcept
{
    h->prev = nullptr;
    h->next = g_live;
    if (g_live)
        g_live->prev = h;
    g_live = h;
}

void unlink_locked(Header *h) noexcept
{
    if (h->prev)
        h->prev->next = h->next;
    else
        g_live = h->next;
    if (h->next)
        h->next->prev = h->prev;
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

Header *header_of(void *block) noexcept
{
    Header *h = static_cast<Header *>(block) - 1;
    if (h->magic != kMagicLive)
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
// Successes left before allocations start failing; kNoFailures when disarmed.
constinit std::atomic<uint64_t> g_budget{kNoFailures};

bool take_budget() noexcept
{
    uint64_t v = g_budget.load(std::memory_order_relaxed);
    for (;;) {
        if (v == kNoFailures)
            return true;
        if (v == 0)
            return false;
        if (g_budget.compare_exchange_weak(v, v - 1, std::memory_order_relaxed))
            return true;
    }
}

// An allocation that took a success but then failed for real gives it back.
void give_back_budget() noexcept
{
    uint64_t v = g_budget.load(std::memory_order_relaxed);
    while (v != kNoFailures && !g_budget.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) {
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
            label_of(e.type)->name, label_of(e.owner)->name, count, bytes);
}

void report_at_exit() noexcept
{
    const char *env = getenv("TRACKED_ALLOC_REPORT");
    if (!env || !*env || strcmp(env, "0") == 0)
        return;
    std::lock_guard<std::mutex> lock(g_live_mutex);
    size_t n = 0, bytes = 0;
    for (Header *h = g_live; h; h = h->next) {
        ++n;
        bytes += h->size;
    }
    fprintf(stderr, "tracked_alloc: %zu blocks (%zu bytes) live at exit\n", n, bytes);
    if (n == 0)
        return;
    auto *entries = static_cast<Entry *>(malloc(n * sizeof(Entry)));
    if (!entries) {
        // No memory to group them: one line per block.
        for (Header *h = g_live; h; h = h->next)
            print_group(Entry{h->site, h->type, h->owner, h->size}, 1, h->size);
        return;
    }
    size_t i = 0;
    for (Header *h = g_live; h; h = h->next)
        entries[i++] = Entry{h->site, h->type, h->owner, h->size};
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
void before_fork() noexcept
{
    g_label_mutex.lock();
    g_live_mutex.lock();
}

void after_fork() noexcept
{
    g_live_mutex.unlock();
    g_label_mutex.unlock();
}

// The fork handlers and the exit report are registered by the first call that
// would take a lock. State: 0 not yet, the registering process's pid while
// under way, kHooksDone after.
constexpr int kHooksDone = -1;
constinit std::atomic<int> g_hooks{0};

// Before the first lock is taken: a fork while another thread holds one must
// find the fork handlers in place. Other threads wait for a registration under
// way (none of them holds a lock meanwhile). A child forked in the middle of
// it goes on: nobody held a lock of ours at that fork.
void install_hooks_once() noexcept
{
    int state = g_hooks.load(std::memory_order_acquire);
    if (state == kHooksDone)
        return;
    int me = static_cast<int>(getpid());
    if (state == 0 && g_hooks.compare_exchange_strong(state, me, std::memory_order_acq_rel)) {
        pthread_atfork(before_fork, after_fork, after_fork);
        atexit(report_at_exit);
        g_hooks.store(kHooksDone, std::memory_order_release);
        return;
    }
    while (state == me) {
        sched_yield();
        state = g_hooks.load(std::memory_order_acquire);
    }
    if (state != kHooksDone)
        g_hooks.compare_exchange_strong(state, kHooksDone, std::memory_order_acq_rel);
}

// ---- Allocation ---------------------------------------------------------

uint64_t site_of(uint32_t hi, uint32_t lo) noexcept
{
    return static_cast<uint64_t>(hi) << 32 | lo;
}

void label_block(Header *h, uint64_t site, uint32_t type, uint32_t owner, size_t size) noexcept
{
    h->site = site;
    h->type = type;
    h->owner = owner;
    h->size = size;
    h->magic = kMagicLive;
}

// Accounts a fresh block and returns its payload.
void *adopt(Header *h, uint64_t site, uint32_t type, uint32_t owner, size_t size) noexcept
{
    label_block(h, site, type, owner, size);
    label_of(owner)->live.fetch_add(1, std::memory_order_relaxed);
    install_hooks_once();
    {
        std::lock_guard<std::mutex> lock(g_live_mutex);
        link_locked(h);
    }
    return payload_of(h);
}

// What an allocation of `size` payload bytes needs before it reaches libc: its
// size with the header, its interned labels and one unit of the failure budget.
struct Admitted {
    size_t total;
    uint32_t type_id, owner_id;
};
bool admit(const char *type, tracked_label_block *type_block, const char *owner, tracked_label_block *owner_block,
           size_t size, Admitted *a) noexcept
{
    if (!total_size(size, &a->total))
        return false;
    a->type_id = intern(type, type_block);
    a->owner_id = intern(owner, owner_block);
    return take_budget();
}

// malloc or calloc of `size` payload bytes.
void *allocate(TRACKED_SITE_PARAMS, size_t size, bool zeroed) noexcept
{
    Admitted a;
    if (!admit(type, type_block, owner, owner_block, size, &a))
        return nullptr;
    size_t total = a.total;
    uint32_t type_id = a.type_id, owner_id = a.owner_id;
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
    Admitted a;
    if (!admit(type, type_block, owner, owner_block, size, &a))
        return nullptr;
    size_t total = a.total;
    uint32_t type_id = a.type_id, owner_id = a.owner_id;
    uint32_t old_owner = h->owner;
    Header *moved;
    {
        // The block may move: it leaves the list while libc resizes it, and
        // counts as freed, so that the old pointer is refused once it moved.
        std::lock_guard<std::mutex> lock(g_live_mutex);
        unlink_locked(h);
        h->magic = kMagicFreed;
        moved = static_cast<Header *>(realloc(h, total));
        if (!moved) {
            h->magic = kMagicLive;
            link_locked(h);
        } else {
            label_block(moved, site_of(site_hi, site_lo), type_id, owner_id, size);
            link_locked(moved);
        }
    }
    if (!moved) {
        give_back_budget();
        return nullptr;
    }
    if (owner_id != old_owner) {
        label_of(owner_id)->live.fetch_add(1, std::memory_order_relaxed);
        label_of(old_owner)->live.fetch_sub(1, std::memory_order_relaxed);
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
    {
        std::lock_guard<std::mutex> lock(g_live_mutex);
        unlink_locked(h);
    }
    h->magic = kMagicFreed;
    label_of(h->owner)->live.fetch_sub(1, std::memory_order_relaxed);
    free(h);
}

extern "C" void tracked_alloc_fail_after(unsigned n) noexcept
{
    g_budget.store(n == UINT_MAX ? kNoFailures : n, std::memory_order_relaxed);
}

extern "C" size_t tracked_alloc_live(const char *owner) noexcept
{
    const char *name = label_text(owner);
    uint32_t bucket = bucket_of(name);
    install_hooks_once();
    std::lock_guard<std::mutex> lock(g_label_mutex);
    Label *l = find_label_locked(name, bucket);
    return l ? l->live.load(std::memory_order_relaxed) : 0;
}
