#include "uv_library.h"

#include <dlfcn.h>
#include <pthread.h>

namespace evloop {
namespace {

constinit pthread_once_t g_once = PTHREAD_ONCE_INIT;
constinit UvLibrary g_lib{};
constinit const UvLibrary *g_ready = nullptr;

template <class Fn>
bool bind(void *handle, const char *name, Fn *fn) noexcept
{
    *fn = reinterpret_cast<Fn>(dlsym(handle, name));
    return *fn != nullptr;
}

void load() noexcept
{
    // Kept loaded for the life of the process: contexts may come at any time.
    void *h = dlopen("libuv.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!h)
        return;
    bool ok = true;
#define EVLOOP_UV_BIND(name) ok = ok && bind(h, "uv_" #name, &g_lib.name);
    EVLOOP_UV_CALLS(EVLOOP_UV_BIND)
#undef EVLOOP_UV_BIND
    if (ok)
        g_ready = &g_lib;
}

} // namespace

const UvLibrary *load_uv() noexcept
{
    pthread_once(&g_once, load);
    return g_ready;
}

const UvLibrary &uv() noexcept
{
    return g_lib;
}

} // namespace evloop
