#include "stamp_service.h"

#include <zorvo/buildinfo.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>

namespace zorvo::stamps {
namespace {

struct Service {
    decltype(&::buildinfo_proctag_string) proctag_string;
    decltype(&::buildinfo_version_string) version_string;
    decltype(&::buildinfo_version_free) version_free;
};

constinit pthread_once_t g_once = PTHREAD_ONCE_INIT;
constinit Service g_service{};
constinit const Service *g_ready = nullptr;

template <class Fn>
bool bind(void *handle, const char *name, Fn *fn) noexcept
{
    *fn = reinterpret_cast<Fn>(dlsym(handle, name));
    return *fn != nullptr;
}

void load() noexcept
{
    // Found where libzorvo's own dependencies are; kept for the life of the process.
    void *h = dlopen("libzbuildinfo.so.1", RTLD_NOW | RTLD_LOCAL);
    if (h && bind(h, "buildinfo_proctag_string", &g_service.proctag_string) &&
        bind(h, "buildinfo_version_string", &g_service.version_string) &&
        bind(h, "buildinfo_version_free", &g_service.version_free)) {
        g_ready = &g_service;
        return;
    }
    // An installation without it: every file then reads as unstamped.
    const char *why = dlerror();
    fprintf(stderr, "libzorvo: cannot load the build-information service: %s\n", why ? why : "no such calls");
}

const Service *service() noexcept
{
    pthread_once(&g_once, load);
    return g_ready;
}

} // namespace

int proctag_string(const char *path, char *dst, size_t size) noexcept
{
    const Service *s = service();
    return s ? s->proctag_string(path, dst, size) : 0;
}

char *version_string(const char *argv0) noexcept
{
    const Service *s = service();
    return s ? s->version_string(argv0) : nullptr;
}

void version_free(char *text) noexcept
{
    if (const Service *s = service())
        s->version_free(text);
}

} // namespace zorvo::stamps
