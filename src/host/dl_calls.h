// Calls of a library that is loaded by its first use rather than linked, so
// that the processes that never use it do not map it at start-up.
#ifndef ZORVO_SRC_HOST_DL_CALLS_H
#define ZORVO_SRC_HOST_DL_CALLS_H

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

namespace zorvo::dl {

// Sets `*fn` to the library's function `name`; false when it has none.
template <class Fn>
bool bind(void *handle, const char *name, Fn *fn) noexcept
{
    *fn = reinterpret_cast<Fn>(dlsym(handle, name));
    return *fn != nullptr;
}

// The calls (a record of function pointers) of the library `Soname`, which
// `BindAll` fills from its handle. Loaded by the first get() that can load it
// and kept for the life of the process; get() is null while the library
// cannot be loaded, and for good once it is loaded and BindAll refuses it.
// A load that fails is tried again by the next get(): it may have failed for
// want of a descriptor or of memory, which a later call may have. `OnFailure`
// (if any) runs at the first failure only, so that a process without the
// library says so once.
//
// No lock: threads that load at the same time each bind a record of their own
// and the first to publish it wins; the others drop theirs.
template <class Calls, const char *Soname, bool (*BindAll)(void *, Calls &), void (*OnFailure)() = nullptr>
class Library {
public:
    static const Calls *get() noexcept
    {
        if (const Calls *c = ready_.load(std::memory_order_acquire))
            return c;
        return load();
    }

private:
    [[gnu::noinline]] static const Calls *load() noexcept
    {
        if (refused_.load(std::memory_order_relaxed))
            return nullptr;
        void *h = dlopen(Soname, RTLD_NOW | RTLD_LOCAL);
        auto *mine = h ? static_cast<Calls *>(calloc(1, sizeof(Calls))) : nullptr;
        if (!mine || !BindAll(h, *mine)) {
            // The library there without its calls stays so; no memory, or no
            // library (yet), may change.
            if (mine)
                refused_.store(true, std::memory_order_relaxed);
            // Before dlclose, which may replace the error OnFailure reads.
            if constexpr (OnFailure != nullptr)
                if (!reported_.exchange(true, std::memory_order_relaxed))
                    OnFailure();
            free(mine);
            if (h)
                dlclose(h);
            return nullptr;
        }
        const Calls *won = nullptr;
        if (ready_.compare_exchange_strong(won, mine, std::memory_order_acq_rel, std::memory_order_acquire))
            return mine;
        // Another thread published first: the same library, bound the same way.
        free(mine);
        dlclose(h);
        return won;
    }

    static constinit inline std::atomic<const Calls *> ready_{nullptr};
    static constinit inline std::atomic<bool> refused_{false};
    static constinit inline std::atomic<bool> reported_{false};
};

} // namespace zorvo::dl

#endif
