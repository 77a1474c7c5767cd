// CPU-hog accounting: periods of a thread's CPU time charged to the callback
// it is dispatching, and the report of the heaviest ones.
//
// The table is per thread, in static TLS (initial-exec: reaching it never
// allocates), and is written from the watchdog's signal handler on its thread
// while ordinary code on the same thread reports and resets it. Every field is
// a lock-free atomic, so a handler that interrupts a report sees whole values.
#include "evloop_ctx.h"
#include "ztrace_evloop.h"

#include <cerrno>
#include <cstdint>

namespace evloop {

namespace {

// Entries are released only by evloop_init_cpuhog_buf, so once 32 distinct callbacks have been
// charged, a new one is counted under "other" until the next reset.
constexpr int kEntries = 32;
constexpr int kReported = 5;

struct HogEntry {
    std::atomic<const void *> fn{nullptr}; // 0: free
    // Only the pointer is kept, so the text must stay valid for as long as the entry can be
    // reported.
    std::atomic<const char *> name{nullptr};
    std::atomic<uint32_t> window_ms{0}; // since the last report
    std::atomic<uint32_t> total_ms{0};
};

struct Account {
    std::atomic<uint32_t> window_ms{0};
    std::atomic<uint32_t> total_ms{0};

    void add(uint32_t ms) noexcept
    {
        window_ms.fetch_add(ms, std::memory_order_relaxed);
        total_ms.fetch_add(ms, std::memory_order_relaxed);
    }
};

} // namespace

struct HogTable {
    std::atomic<bool> prepared{false};
    std::atomic<int> backtrace_depth{0};
    HogEntry entries[kEntries];
    Account other;     // callbacks that found the table full
    Account backtrace; // periods spent capturing backtraces
};

namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<const void *>::is_always_lock_free,
              "the accounting is written from signal handlers");

constinit thread_local HogTable tls_table [[gnu::tls_model("initial-exec")]];
constinit std::atomic<evloop_aux_cpuhog_t> g_aux_fn{nullptr};
constinit uint16_t g_module_id = 0;
constinit uint32_t g_module_word = 0;

// Both shifts mix higher address bits into the slot: 0x1000 gives 1024 ^ 8 = 1032, and 1032 % 32 =
// slot 8.
size_t slot_of(const void *fn) noexcept
{
    auto v = reinterpret_cast<uintptr_t>(fn);
    return static_cast<size_t>((v >> 2) ^ (v >> 9)) % kEntries;
}

// The entry of a callback, claimed on its first charge; null when the table is full.
HogEntry *entry_of(HogTable &t, const void *fn, const char *name, bool claim) noexcept
{
    size_t start = slot_of(fn);
    // Linear probing that wraps round: from slot 30 it tries 31, then 0. Entries are never freed
    // singly, so the first free slot proves that the callback has no entry.
    for (size_t i = 0; i < kEntries; ++i) {
        HogEntry &e = t.entries[(start + i) % kEntries];
        const void *cur = e.fn.load(std::memory_order_relaxed);
        if (cur == fn)
            return &e;
        if (cur == nullptr) {
            if (!claim)
                return nullptr;
            // A failed exchange loads the slot's new owner into cur. If a charge from the signal
            // handler claimed it for the same callback, the entry is shared; if for another one,
            // probing goes on. The name is stored before the caller adds any time, so an entry
            // with time on it has its name.
            if (e.fn.compare_exchange_strong(cur, fn, std::memory_order_relaxed) || cur == fn) {
                e.name.store(name, std::memory_order_relaxed);
                return &e;
            }
        }
    }
    return nullptr;
}

// Subtracts but stops at zero, because a report may already have emptied the window: taking 20
// from 30 leaves 10, taking 20 from 0 leaves 0.
void take_back(std::atomic<uint32_t> &v, uint32_t ms) noexcept
{
    uint32_t cur = v.load(std::memory_order_relaxed);
    while (!v.compare_exchange_weak(cur, cur > ms ? cur - ms : 0, std::memory_order_relaxed)) {
    }
}

// A context that has never run has no table yet, and then, as for a null context, the calling
// thread's table is used.
HogTable *table_of(void *ctx) noexcept
{
    HogTable *t = ctx ? static_cast<Ctx *>(ctx)->hog.load(std::memory_order_relaxed) : nullptr;
    return t ? t : &tls_table;
}

} // namespace

HogTable *thread_hog_table() noexcept
{
    return &tls_table;
}

uint16_t trace_module() noexcept
{
    return ztrace_module_once("evloop", &g_module_id, &g_module_word);
}

} // namespace evloop

using evloop::Ctx;
using evloop::HogTable;

extern "C" int evloop_init_cpuhog_buf(void) noexcept
{
    // Registered here, in ordinary context, so that reports from a signal handler find it.
    evloop::trace_module();
    HogTable &t = evloop::tls_table;
    // A check that sees the flag down returns -ENODEV and leaves the half-cleared table alone.
    t.prepared.store(false, std::memory_order_relaxed);
    for (auto &e : t.entries) {
        e.fn.store(nullptr, std::memory_order_relaxed);
        e.name.store(nullptr, std::memory_order_relaxed);
        e.window_ms.store(0, std::memory_order_relaxed);
        e.total_ms.store(0, std::memory_order_relaxed);
    }
    for (auto *a : {&t.other, &t.backtrace}) {
        a->window_ms.store(0, std::memory_order_relaxed);
        a->total_ms.store(0, std::memory_order_relaxed);
    }
    t.prepared.store(true, std::memory_order_relaxed);
    return 0;
}

// Charges one period to exactly one place: the backtrace account, the callback's entry or "other".
// A negative return means that no callback was charged.
extern "C" int evloop_check_cpu_hog(void *ctx, uint32_t period_ms) noexcept
{
    auto *c = static_cast<Ctx *>(ctx);
    if (!c)
        return -EINVAL;
    HogTable &t = evloop::tls_table;
    if (!t.prepared.load(std::memory_order_relaxed))
        return -ENODEV;
    evloop::Dispatch *d = c->dispatch.load(std::memory_order_relaxed);
    // The record lives on the dispatching thread's stack. It is read only when that thread is the
    // caller, since the callback cannot then return while the handler is looking at it.
    if (!d || c->runner.load(std::memory_order_relaxed) != evloop::this_thread())
        return -ESRCH;
    if (t.backtrace_depth.load(std::memory_order_relaxed) > 0) {
        t.backtrace.add(period_ms);
        return -EAGAIN;
    }
    if (d->exempt.load(std::memory_order_relaxed))
        return -EAGAIN;
    // The dispatch keeps its own sum so that evloop_cpuhog_disable can undo this run's charges
    // without touching those of earlier runs.
    d->charged_ms.fetch_add(period_ms, std::memory_order_relaxed);
    if (auto *e = evloop::entry_of(t, d->fn, d->name, true)) {
        e->window_ms.fetch_add(period_ms, std::memory_order_relaxed);
        e->total_ms.fetch_add(period_ms, std::memory_order_relaxed);
    } else {
        t.other.add(period_ms);
    }
    return 0;
}

extern "C" int evloop_cpuhog_disable(void *ctx) noexcept
{
    auto *c = static_cast<Ctx *>(ctx);
    if (!c)
        return -EINVAL;
    evloop::Dispatch *d = c->dispatch.load(std::memory_order_relaxed);
    if (!d)
        return -ESRCH;
    // The exemption must come before the exchange: a period arriving between them in the opposite
    // order would stay charged.
    d->exempt.store(true, std::memory_order_relaxed);
    uint32_t ms = d->charged_ms.exchange(0, std::memory_order_relaxed);
    if (ms == 0)
        return 0;
    HogTable &t = *evloop::table_of(c);
    // Nothing is claimed here. A charged callback without an entry had found the table full, so
    // its time is taken out of "other".
    if (auto *e = evloop::entry_of(t, d->fn, d->name, false)) {
        evloop::take_back(e->window_ms, ms);
        evloop::take_back(e->total_ms, ms);
    } else {
        evloop::take_back(t.other.window_ms, ms);
        evloop::take_back(t.other.total_ms, ms);
    }
    return 0;
}

extern "C" void evloop_display_cpuhog(void *ctx, void *, uint32_t, uint32_t, uint32_t, uint32_t) noexcept
{
    HogTable &t = *evloop::table_of(ctx);
    if (!t.prepared.load(std::memory_order_relaxed))
        return;
    // Take the report period's figures first: charges that arrive meanwhile go to the next one.
    uint32_t window[evloop::kEntries];
    uint32_t sum = 0;
    uint32_t callbacks = 0;
    for (int i = 0; i < evloop::kEntries; ++i) {
        // Reading and clearing in one step keeps a charge that lands in between from being lost.
        window[i] = t.entries[i].window_ms.exchange(0, std::memory_order_relaxed);
        sum += window[i];
        callbacks += window[i] != 0;
    }
    uint32_t other = t.other.window_ms.exchange(0, std::memory_order_relaxed);
    uint32_t backtrace = t.backtrace.window_ms.exchange(0, std::memory_order_relaxed);
    if (sum == 0 && other == 0 && backtrace == 0)
        return;

    // "Other" counts as one callback and backtrace time is left out: windows of 40 and 10 with 5
    // in "other" give 55 ms and 3 callbacks.
    zt_evloop_REPORT(sum + other, callbacks + (other != 0));
    // Each pass picks the largest remaining window and zeroes it. Ties go to the lower slot: 10,
    // 40 and 40 in slots 2, 7 and 9 are reported as 7, 9, 2.
    for (int n = 0; n < evloop::kReported; ++n) {
        int best = -1;
        for (int i = 0; i < evloop::kEntries; ++i) {
            if (window[i] != 0 && (best < 0 || window[i] > window[best]))
                best = i;
        }
        if (best < 0)
            break;
        const auto &e = t.entries[best];
        zt_evloop_HOG(e.name.load(std::memory_order_relaxed),
                      reinterpret_cast<uintptr_t>(e.fn.load(std::memory_order_relaxed)), window[best],
                      e.total_ms.load(std::memory_order_relaxed));
        window[best] = 0;
    }
    if (other != 0)
        zt_evloop_OTHER(other, t.other.total_ms.load(std::memory_order_relaxed));
    if (backtrace != 0)
        zt_evloop_BACKTRACE(backtrace, t.backtrace.total_ms.load(std::memory_order_relaxed));
}

// Brackets may nest, and either call returns the depth before it: on, on, off, off gives 0, 1, 2,
// 1. An unmatched off leaves the depth at 0.
extern "C" int evloop_inform_hog_backtrace(int on) noexcept
{
    std::atomic<int> &depth = evloop::tls_table.backtrace_depth;
    if (on)
        return depth.fetch_add(1, std::memory_order_relaxed);
    int cur = depth.load(std::memory_order_relaxed);
    while (cur > 0 && !depth.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
    }
    return cur;
}

extern "C" evloop_aux_cpuhog_t evloop_aux_cpuhog_fn(void) noexcept
{
    return evloop::g_aux_fn.load(std::memory_order_acquire);
}

// The release store pairs with the acquire load in evloop_aux_cpuhog_fn, so whatever was written
// before the function was set is visible to a thread that obtains it.
extern "C" void evloop_set_aux_cpuhog_fn(evloop_aux_cpuhog_t fn) noexcept
{
    evloop::g_aux_fn.store(fn, std::memory_order_release);
}
