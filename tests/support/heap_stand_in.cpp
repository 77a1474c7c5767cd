// The malloc family of the program, each running the hook of
// set_heap_entry_hook() before the C library's own.
#include "heap_stand_in.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

// Constant initialisation puts the null in place before any dynamic initialiser runs, so a heap
// call made during start-up finds a valid value and goes straight on to the C library.
constinit std::atomic<ztest::HeapEntryHook> g_hook{nullptr};

void enter() noexcept
{
    // Loaded once into a local, so that a hook cleared by another thread cannot turn null between
    // the test and the call.
    if (ztest::HeapEntryHook hook = g_hook.load(std::memory_order_relaxed))
        hook();
}

} // namespace

void ztest::set_heap_entry_hook(HeapEntryHook hook) noexcept
{
    g_hook.store(hook, std::memory_order_relaxed);
}

extern "C" {
void *malloc(size_t n)
{
    enter();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size)
{
    enter();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n)
{
    enter();
    return __libc_realloc(p, n);
}
void *memalign(size_t align, size_t n)
{
    enter();
    return __libc_memalign(align, n);
}
void *aligned_alloc(size_t align, size_t n)
{
    enter();
    return __libc_memalign(align, n);
}
int posix_memalign(void **out, size_t align, size_t n)
{
    enter();
    void *p = __libc_memalign(align, n);
    // posix_memalign() reports failure through its return value, and *out keeps its old value
    // then.
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
void free(void *p)
{
    enter();
    __libc_free(p);
}
}
