// Calls of a library that is loaded by its first use rather than linked, so
// that the processes that never use it do not map it at start-up.
#ifndef ZORVO_SRC_HOST_DL_CALLS_H
#define ZORVO_SRC_HOST_DL_CALLS_H

#include <dlfcn.h>
#include <pthread.h>

namespace zorvo::dl {

// Sets `*fn` to the library's function `name`; false when it has none.
template <class Fn>
bool bind(void *handle, const char *name, Fn *fn) noexcept
{
    *fn = reinterpret_cast<Fn>(dlsym(handle, name));
    return *fn != nullptr;
}

// The calls (a record of function pointers) of the library `Soname`, which
// `BindAll` fills from its handle. Loaded once, by the first get(), and kept
// for the life of the process; get() is null when the library cannot be
// loaded or BindAll refuses it, and then `OnFailure` (if any) has run once.
template <class Calls, const char *Soname, bool (*BindAll)(void *, Calls &), void (*OnFailure)() = nullptr>
class Library {
public:
    static const Calls *get() noexcept
    {
        pthread_once(&once_, load);
        return ready_;
    }

private:
    static void load() noexcept
    {
        void *h = dlopen(Soname, RTLD_NOW | RTLD_LOCAL);
        if (h && BindAll(h, calls_))
            ready_ = &calls_;
        else if constexpr (OnFailure != nullptr)
            OnFailure();
    }

    static constinit inline pthread_once_t once_ = PTHREAD_ONCE_INIT;
    static constinit inline Calls calls_{};
    static constinit inline const Calls *ready_ = nullptr;
};

} // namespace zorvo::dl

#endif
